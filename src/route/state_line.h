// The state line: the loop's picture as one line of JSON, written to the log
// on request. A free function over a const loop, apart from the cycle, so
// that the report's layout can change without touching the decisions and
// reading it changes nothing.
//
// Thread rules: called on the worker, which owns the loop.
#ifndef LANEFOLD_ROUTE_STATE_LINE_H_
#define LANEFOLD_ROUTE_STATE_LINE_H_

#include <string>

#include "base/json.h"
#include "route/loop.h"

namespace lanefold {

// The state as one line of JSON: every record with its serialised names and
// the reason for its state, the main tunnel, whether a route change is
// pending, the restorations, and the seconds since the last route
// programming (null before the first). With a probe cadence set, each
// tunnel also says its hold-back in milliseconds ("holdBackMs", 0: none),
// its smoothed round trip in microseconds ("smoothedRtt", -1: none yet) and
// the share of its echoes lost over the last minute in millionths
// ("lossPpm", null before an echo); a tunnel that has its good probes but
// serves its hold-back reads "held back (<hold-back> ms)". Weights and main
// are the daemon's current picture: a down tunnel weighs 0, and main is null
// while the main tunnel is down. An age of -1 means no handshake read.
// `no_address_hint` follows the reason "no single-host allowed IP" in
// parentheses when not empty.
std::string StateLine(const ControlLoop& loop,
                      std::string_view no_address_hint = {});

// A tunnel's keys of the cadence, as the state line writes them into the
// tunnel's object (the status's JSON too).
void CadenceKeys(const CadenceFigures& f, JsonWriter& w);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_STATE_LINE_H_
