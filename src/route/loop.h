// The control loop: once a second it discovers the tunnels, forgets those
// that have gone, probes each one in list order and updates its health with
// hysteresis (down on a failed ping or a missing probe address, up on the
// third success in a row), and, when at least one tunnel is up, runs the
// decision stage: choose the main tunnel (lowest round-trip time, but keep
// the current one unless it is down or clearly slower), weight the tunnels
// 256/64/0, and program the route when the weighted picture has changed and
// more than minDwell seconds have passed since the last attempt.
//
// After a failed programming the kernel's route is unknown, so the next
// decision stage past the dwell programs the current picture whatever it is.
// The dwell is counted on the boot clock, so setting the wall clock never
// holds failover back.
//
// Fast withdrawal (LANEFOLD_FAST_WITHDRAW=1, anything else leaves it off):
// when a tunnel that is a next hop of the route last programmed
// successfully is down or gone, the pending picture is programmed in that
// cycle whatever the dwell, and that programming starts a new dwell. The
// return of a tunnel and a switch of the main tunnel alone still wait; one
// that is pending goes in with a withdrawal, since the whole current
// picture is programmed. After a failed programming the next hops are
// unknown and nothing is bypassed until a programming succeeds again.
//
// Thread rules: a ControlLoop and its table belong to the thread that runs
// it (the worker); only the CancelToken is shared.
#ifndef LANEFOLD_ROUTE_LOOP_H_
#define LANEFOLD_ROUTE_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "host/notify.h"
#include "host/shell_cmd.h"
#include "metrics/textfile.h"
#include "route/route_table.h"
#include "tunnel/health.h"
#include "tunnel/wg.h"

namespace lanefold {

inline constexpr int sleep = 1;
inline constexpr int64_t diffMicroSeconds = 10000;
inline constexpr int64_t mainRouteWeight = 256;
inline constexpr int64_t secondaryRoutesWeight = 64;
inline constexpr int64_t minDwell = 15;

// Outcomes of route programming since start, kept for the metrics.
struct ProgrammingRecord {
  uint64_t ok = 0;
  uint64_t failed = 0;
  // Unix second of the last success; empty before the first.
  std::optional<int64_t> lastOkWall;
  // Next hops of the route last programmed successfully: interface name to
  // weight. A failed attempt leaves the kernel's route, and so this, as it
  // was.
  std::map<std::string, int64_t> weights;
};

// The loop's state, kept in one place so tests can look at it between
// cycles.
struct LoopState {
  RouteTable routes;
  // Hash of the table last handed to route programming; empty when that
  // programming failed and the kernel's route is unknown.
  std::optional<uint64_t> routesHash;
  // Boot-clock second of the last programming attempt; empty before the
  // first one.
  std::optional<int64_t> lastChange;
  // Interface name of the main tunnel; always a key of `routes` when set.
  std::optional<std::string> mainRoute;
  std::string wgSubnet;
  std::string wgPrivateIp;
  ProgrammingRecord programmed;
  // The latest probe outcome of every tunnel in `routes`, pruned with it.
  std::map<std::string, ProbeOutcome> seen;
  // The latest discovery listed no tunnel (and that was logged once).
  bool listedNone = false;
  // How long the latest probe of each tunnel took, in nanoseconds; only
  // native probes are timed. Pruned with `routes`.
  std::map<std::string, int64_t> probeNanos;
};

class ControlLoop {
 public:
  // Reads WIREGUARD_SUBNET and WIREGUARD_PRIVATE_IP once.
  ControlLoop(CommandRunner& runner, Clock& clock, InterfaceLister lister);

  // One cycle without its final wait: discovery, pruning, probing and health
  // update, decision stage.
  void RunCycle();

  // The decision stage alone, on the table as it stands: main tunnel,
  // weights, and route programming when due. Runs only with a tunnel up.
  void DecisionStage();

  // The parts of a cycle, for probes that run apart from it. TakeListing
  // says what discovery found (logging a change between none and some) and
  // prunes the records of tunnels no longer listed; it returns false for an
  // empty listing, which leaves everything as it is. ApplyProbe updates the
  // record of `ifc` (created when missing) with one probe's reading and
  // returns whether its Up changed. DecideIfAnyUp runs the decision stage
  // when at least one tunnel is up.
  bool TakeListing(const std::vector<std::string>& ifcs);
  bool ApplyProbe(const std::string& ifc, const ProbeReading& p,
                  int64_t probe_nanos);
  void DecideIfAnyUp();

  // The state as one line of JSON: every record with its serialised names
  // and the reason for its state, the main tunnel, whether a route change is
  // pending, and the seconds since the last route programming (null before the
  // first). Weights and main are the daemon's current picture: a down tunnel
  // weighs 0, and main is null while the main tunnel is down. An age of -1
  // means no handshake read.
  std::string StateJson();

  // Whether the picture of the last decision stage differs from the route
  // last programmed (held back by the dwell, or to be retried after a
  // failure). False while no tunnel is up: nothing would be programmed.
  bool PendingChange();

  // Fills the tunnels, the programming figures and the pending change of
  // `s`; leaves the cycle figures and the start time alone.
  void FillMetrics(MetricsSnapshot& s);

  const LoopState& state() const { return state_; }

  // Tests and benchmarks only: puts a table in place without cycles.
  LoopState& TEST_mutable_state() { return state_; }

 private:
  ProbeOutcome Seen(const std::string& name) const;
  RouteInferface& Record(const std::string& ifc);
  // Whether fast withdrawal is on and a next hop of the route last
  // programmed is now down or no longer in the table.
  bool FastWithdrawalDue() const;

  CommandRunner& runner_;
  Clock& clock_;
  InterfaceLister lister_;
  LoopState state_;
};

// Writes the metrics textfile at the end of every cycle. Counts the cycles
// and times their work on the boot clock. Belongs to the worker.
class LoopMetrics {
 public:
  // Reads the wall clock once: the daemon's start time.
  LoopMetrics(Clock& clock, std::string path);

  void CycleStarting();
  void CycleDone(ControlLoop& loop);

 private:
  Clock& clock_;
  TextfileWriter writer_;
  // Kept across cycles, with the file's text, so that a cycle's metrics
  // reuse the memory of the last.
  MetricsSnapshot snapshot_;
  std::string text_;
  int64_t cycleStart_ = 0;
};

// Runs cycles of `loop` until `ctx` is cancelled: a cancellation check before
// each cycle and a one-second wait after it that cancellation ends at once.
// A state request is answered with one log line during the wait (or right
// after the cycle under way) without shortening the wait. With a notifier,
// every cycle starts with a watchdog message; with metrics, every cycle ends
// with writing them.
void loopWithContext(CancelToken& ctx, ControlLoop& loop,
                     Notifier* notifier = nullptr,
                     LoopMetrics* metrics = nullptr);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_LOOP_H_
