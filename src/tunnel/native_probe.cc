#include "tunnel/native_probe.h"

#include "tunnel/policy.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {

ProbeReading NativeProbe(const std::string& ifc, WireGuardReader& wg,
                         LinkReader& links, Pinger& pinger, Clock& clock,
                         const std::optional<IpAddress>& target,
                         const Cadence& cadence) {
  ProbeReading p;
  const LinkState link = links.Link(ifc);
  p.linkUp = link != LinkState::kMissing;
  p.adminDown = link == LinkState::kDown;
  if (!p.linkUp) return p;
  const std::optional<WgDumpTunnel> entry = wg.Read(ifc);
  p.hasAddress = entry && (!entry->probe.empty() || target);
  if (!p.hasAddress) return p;
  // The address pinged: the peer's, or the operator's probe target for a
  // tunnel without a single-host peer.
  p.target = entry->probe.empty() ? AddressText(*target)
                                  : std::string(ProbeTarget(entry->probe));
  if (entry->handshake)
    p.age = HandshakeAge(clock.WallSeconds(), *entry->handshake);
  const std::optional<IpAddress> dst =
      entry->probe.empty() ? target : ParseIpAddress(ProbeTarget(entry->probe));
  if (!dst) return p;
  int count = 0;
  double sum = 0;
  for (const std::optional<int64_t>& us :
       pinger.Echoes(ifc, *dst, cadence.echoes(), cadence.echoWait())) {
    if (!us) continue;
    ++count;
    sum += static_cast<double>(*us);
  }
  if (count > 0) p.rtt = MeanMicroseconds(sum, count, 1);
  return p;
}

}  // namespace lanefold
