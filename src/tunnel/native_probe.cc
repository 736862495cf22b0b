#include "tunnel/native_probe.h"

#include "tunnel/policy.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {

ProbeReading NativeProbe(const std::string& ifc, const WgDumpTunnel* entry,
                         LinkReader& links, Pinger& pinger, Clock& clock) {
  ProbeReading p;
  const LinkState link = links.Link(ifc);
  p.linkUp = link != LinkState::kMissing;
  p.adminDown = link == LinkState::kDown;
  p.hasAddress = p.linkUp && entry != nullptr && !entry->probe.empty();
  if (!p.hasAddress) return p;
  if (entry->handshake) {
    // A timestamp far in the past or future wraps instead of overflowing.
    p.age = static_cast<int64_t>(static_cast<uint64_t>(clock.WallSeconds()) -
                                 static_cast<uint64_t>(*entry->handshake));
  }
  const std::optional<IpAddress> dst =
      ParseIpAddress(ProbeTarget(entry->probe));
  if (!dst) return p;
  int count = 0;
  int64_t sum = 0;
  for (int i = 0; i < sampleCount; ++i) {
    std::optional<int64_t> us =
        pinger.Echo(ifc, *dst, std::chrono::seconds(pingTimeout));
    if (!us) continue;
    ++count;
    sum += *us;
  }
  if (count > 0) p.rtt = sum / count;
  return p;
}

}  // namespace lanefold
