#include "tunnel/native_probe.h"

#include "tunnel/policy.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {

ProbeReading NativeProbe(const std::string& ifc, const WgDumpTunnel* entry,
                         LinkReader& links, Pinger& pinger, Clock& clock,
                         const Cadence& cadence) {
  ProbeReading p;
  const LinkState link = links.Link(ifc);
  p.linkUp = link != LinkState::kMissing;
  p.adminDown = link == LinkState::kDown;
  p.hasAddress = p.linkUp && entry != nullptr && !entry->probe.empty();
  if (!p.hasAddress) return p;
  if (entry->handshake)
    p.age = HandshakeAge(clock.WallSeconds(), *entry->handshake);
  p.target = std::string(ProbeTarget(entry->probe));
  const std::optional<IpAddress> dst = ParseIpAddress(p.target);
  if (!dst) return p;
  int count = 0;
  double sum = 0;
  const int echoes = cadence.echoes();
  const std::chrono::milliseconds wait = cadence.echoWait();
  for (int i = 0; i < echoes; ++i) {
    std::optional<int64_t> us = pinger.Echo(ifc, *dst, wait);
    if (!us) continue;
    ++count;
    sum += static_cast<double>(*us);
  }
  if (count > 0) p.rtt = MeanMicroseconds(sum, count, 1);
  return p;
}

}  // namespace lanefold
