// One probe of a tunnel without a process per step: the link check over
// rtnetlink, the probe address and the handshake read from the tunnel's
// WireGuard (tunnel/wg_read.h), and sampleCount ICMP echoes through the
// tunnel's interface, each waiting up to pingTimeout seconds. The outcomes
// are those of the shell probes: only the probe address's ProbeTarget is
// pinged, the handshake age follows the same rules, and the round-trip time
// is the mean of the answered echoes in whole microseconds, -1 when none
// answered. A tunnel whose peers have no single-host allowed IP is probed
// at the operator's probe target (LANEFOLD_PROBE_TARGET) when there is one;
// a tunnel whose WireGuard could not be read has no probe address.
//
// Thread rules: NativeProbe may run on any thread, given that its readers,
// pinger and clock may (the real ones may).
#ifndef LANEFOLD_TUNNEL_NATIVE_PROBE_H_
#define LANEFOLD_TUNNEL_NATIVE_PROBE_H_

#include <optional>
#include <string>

#include "base/clock.h"
#include "host/icmp.h"
#include "host/ip_address.h"
#include "host/rtnl_link.h"
#include "tunnel/cadence.h"
#include "tunnel/health.h"
#include "tunnel/wg_read.h"

namespace lanefold {

// `target`: the address probed through a tunnel without a single-host
// peer; empty: such a tunnel has no probe address. `cadence` says how many
// echoes and how long each waits (tunnel/cadence.h; the default: as above).
ProbeReading NativeProbe(const std::string& ifc, WireGuardReader& wg,
                         LinkReader& links, Pinger& pinger, Clock& clock,
                         const std::optional<IpAddress>& target,
                         const Cadence& cadence = Cadence());

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_NATIVE_PROBE_H_
