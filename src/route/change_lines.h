// The lines that say each change of the picture as it happens, so an
// operator never has to guess from silence: a tunnel going down (with its
// reason and the address it pings) or up (with its round trip), a route
// change held by the dwell (with when it goes in), every tunnel down (with
// the route kept), why the main tunnel changed, and a tunnel appearing in or
// leaving the directory, a held change dropped or joined by a failure, a
// tunnel not up long after it appeared. The texts are pure functions; the
// keeper (route/loop.h) decides when each is said.
//
// A flapping tunnel must not flood the log: LineBudget gives every tunnel
// (and the route's held changes, under the empty key) a token bucket on the
// boot clock, kLineBurst lines at once and then one every kLineRefillNs; the
// lines over it are counted, and the next line that passes is preceded by
// one line saying how many were left out.
//
// Pure functions and a plain value type; a LineBudget belongs to the thread
// that owns the keeper (the worker).
#ifndef LANEFOLD_ROUTE_CHANGE_LINES_H_
#define LANEFOLD_ROUTE_CHANGE_LINES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/journal.h"
#include "tunnel/health.h"

namespace lanefold {

struct ChangeLine {
  std::string text;
  LogPriority priority = LogPriority::kInfo;
};

// A round trip in whole microseconds as milliseconds, without trailing
// zeros: "5 ms", "0.4 ms", "12.345 ms"; "no answer" below zero.
std::string RttText(int64_t us);

// "tunnel wg.a is down: no ping answered (probe address 10.1.0.2)"
// (warning). The address is said for the reasons that have one (no ping
// answered, interface down) and when it is known; a refused address is said
// by `why`: "tunnel wg.a is down: probe address refused (10.8.0.1 is an
// address of this host)". The name, the address and `why` are escaped.
ChangeLine TunnelDownLine(std::string_view name, ReasonKind reason,
                          std::string_view target, std::string_view why = {});

// "tunnel wg.a is up: rtt 5 ms (probe address 10.1.0.2)" (notice).
ChangeLine TunnelUpLine(std::string_view name, int64_t rtt_us,
                        std::string_view target);

// "route change held by the dwell, due in 12 s (route changes come more
// than 15 s apart)" (notice).
ChangeLine RouteHeldLine(int64_t seconds_to_go);

// "held route change dropped: the tunnels are back as the route has them"
// (notice): the picture went back before the dwell passed, and the change
// said held will not come.
ChangeLine HeldDroppedLine();

// "tunnel wg.b is down too: its withdrawal joins the held route change, due
// in 7 s" (notice): a failure that waits for a change already held.
ChangeLine HeldJoinedLine(std::string_view name, int64_t seconds_to_go);

// How long after it appeared a listed tunnel that is not up is said.
inline constexpr int64_t kNotUpAfterNs = 30'000'000'000;

// "tunnel wg.c is not up 30 s after it appeared: no ping answered"
// (warning): a tunnel that never comes up is otherwise said by nothing but
// its absence from the route.
ChangeLine NotUpLine(std::string_view name, std::string_view reason);

// "every tunnel is down: keeping the last route over wg.a (weight 256),
// wg.b (weight 64)", the next hops of the route last programmed, heaviest
// first; "every tunnel is down: no route was programmed yet" without one
// (warning).
ChangeLine AllDownLine(const std::map<std::string, int64_t>& weights);

// Why the main tunnel changed.
enum class MainCause {
  kFirst,    // there was none
  kOldDown,  // the old main tunnel is down
  kOldGone,  // the old main tunnel left the directory
  kFaster,   // the new one is clearly faster than the old one, still up
};
struct MainSwitch {
  MainCause cause = MainCause::kFirst;
  std::string name;
  int64_t rtt = -1;
  std::string old;  // empty for kFirst
  int64_t oldRtt = -1;
};

// (notice)
// "main tunnel is wg.a (rtt 5 ms): first choice"
// "main tunnel is now wg.b (rtt 7 ms): wg.a is down"
// "main tunnel is now wg.b (rtt 7 ms): wg.a left the directory"
// "main tunnel is now wg.b (rtt 2 ms): faster than wg.a (rtt 15 ms) by more
//  than 10 ms or 1.5 times"
ChangeLine MainChangeLine(const MainSwitch& s);

// "tunnel wg.a appeared in the directory" / "tunnel wg.a left the
// directory" (info).
ChangeLine TunnelListedLine(std::string_view name, bool appeared);

// "3 more changes of wg.a suppressed (at most 4 lines a minute per tunnel)";
// for the empty key "3 more held route changes suppressed (...)" (notice).
ChangeLine SuppressedLine(std::string_view key, int64_t count);

inline constexpr int64_t kLineBurst = 10;
inline constexpr int64_t kLineRefillNs = 15'000'000'000;

// Per key, a token bucket that starts full.
class LineBudget {
 public:
  // Whether a line of `key` may be written at boot nanosecond `now_ns`; when
  // it may and lines of the key were left out before it, `*suppressed` is
  // their count (else 0) and the count starts again.
  bool Take(const std::string& key, int64_t now_ns, int64_t* suppressed);
  // Forgets a key (a tunnel that left), its count with it.
  void Forget(const std::string& key) { buckets_.erase(key); }

 private:
  struct Bucket {
    int64_t tokens = kLineBurst;
    int64_t refilledNs = 0;
    int64_t suppressed = 0;
  };
  std::map<std::string, Bucket> buckets_;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_CHANGE_LINES_H_
