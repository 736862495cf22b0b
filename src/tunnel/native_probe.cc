#include "tunnel/native_probe.h"

#include <memory>

#include "tunnel/policy.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

// The reading's link part; false when the probe ends there.
bool LinkPart(LinkState link, ProbeReading& p) {
  p.linkUp = link != LinkState::kMissing;
  p.adminDown = link == LinkState::kDown;
  return p.linkUp;
}

// The reading's WireGuard part, the handshake's age taken at wall second
// `now`; returns the address to ping, empty when the probe ends there.
// Without an entry the WireGuard was not readable, for the reason the
// reader gives; an address refused (ProbeRefusal) ends it too.
std::optional<IpAddress> EntryPart(const std::optional<WgDumpTunnel>& entry,
                                   const std::optional<IpAddress>& target,
                                   int64_t now, WireGuardReader& wg,
                                   const std::string& ifc,
                                   LocalAddresses* local, ProbeReading& p) {
  if (!entry) {
    p.wgUnread = true;
    p.unreadable = wg.Unreadable(ifc);
  }
  p.hasAddress = entry && (!entry->probe.empty() || target);
  if (!p.hasAddress) return std::nullopt;
  // The address pinged: the peer's, or the operator's probe target for a
  // tunnel without a single-host peer.
  p.target = entry->probe.empty() ? AddressText(*target)
                                  : std::string(ProbeTarget(entry->probe));
  if (entry->handshake) p.age = HandshakeAge(now, *entry->handshake);
  const std::optional<IpAddress> dst =
      entry->probe.empty() ? target : ParseIpAddress(ProbeTarget(entry->probe));
  if (dst) p.refused = ProbeRefusal(*dst, local);
  if (!p.refused.empty()) return std::nullopt;
  return dst;
}

// The reading's round-trip time: the mean of the answered echoes.
void EchoPart(const std::vector<std::optional<int64_t>>& rtts,
              ProbeReading& p) {
  int count = 0;
  double sum = 0;
  for (const std::optional<int64_t>& us : rtts) {
    if (!us) continue;
    ++count;
    sum += static_cast<double>(*us);
  }
  if (count > 0) p.rtt = MeanMicroseconds(sum, count, 1);
}

}  // namespace

ProbeReading NativeProbe(const std::string& ifc, WireGuardReader& wg,
                         LinkReader& links, Pinger& pinger, Clock& clock,
                         const std::optional<IpAddress>& target,
                         const Cadence& cadence, LocalAddresses* local) {
  ProbeReading p;
  if (!LinkPart(links.Link(ifc), p)) return p;
  const std::optional<WgDumpTunnel> entry = wg.Read(ifc);
  const std::optional<IpAddress> dst =
      EntryPart(entry, target, clock.WallSeconds(), wg, ifc, local, p);
  if (!dst) return p;
  EchoPart(pinger.Echoes(ifc, *dst, cadence.echoes(), cadence.echoWait()), p);
  return p;
}

void LoopProbes::Start(const std::string& ifc, Done done) {
  auto p = std::make_shared<ProbeReading>();
  if (!LinkPart(links_.Link(ifc), *p)) {
    loop_.Soon([p, done = std::move(done)] { done(*p); });
    return;
  }
  wg_.Start(loop_, ifc,
            [this, ifc, p,
             done = std::move(done)](std::optional<WgDumpTunnel> entry) {
              const std::optional<IpAddress> dst = EntryPart(
                  entry, target_, clock_.WallSeconds(), wg_, ifc, local_, *p);
              if (!dst) return done(*p);
              pinger_.Start(
                  loop_, ifc, *dst, cadence_.echoes(), cadence_.echoWait(),
                  [p, done](std::vector<std::optional<int64_t>> rtts) {
                    EchoPart(rtts, *p);
                    done(*p);
                  });
            });
}

}  // namespace lanefold
