// One probe of a tunnel without a process per step: the link check over
// rtnetlink, the probe address and the handshake from the latest
// `wg show all dump`, and sampleCount ICMP echoes through the tunnel's
// interface, each waiting up to pingTimeout seconds. The outcomes are those
// of the shell probes: only the probe address's ProbeTarget is pinged,
// the handshake age follows the same rules, and the round-trip time is the
// mean of the answered echoes in whole microseconds, -1 when none answered.
//
// Thread rules: NativeProbe may run on any thread, given that its link
// reader, pinger and clock may (the real ones may).
#ifndef LANEFOLD_TUNNEL_NATIVE_PROBE_H_
#define LANEFOLD_TUNNEL_NATIVE_PROBE_H_

#include <string>

#include "base/clock.h"
#include "host/icmp.h"
#include "host/rtnl_link.h"
#include "tunnel/cadence.h"
#include "tunnel/health.h"
#include "tunnel/wg_dump.h"

namespace lanefold {

// `entry` is the tunnel's part of the latest dump; null when the dump did
// not list it (or listed it cut or out of shape). `cadence` says how many
// echoes and how long each waits (tunnel/cadence.h; the default: as above).
ProbeReading NativeProbe(const std::string& ifc, const WgDumpTunnel* entry,
                         LinkReader& links, Pinger& pinger, Clock& clock,
                         const Cadence& cadence = Cadence());

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_NATIVE_PROBE_H_
