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
// The kernel's route (with a KernelRoutes reader): the route is the one
// thing the daemon keeps, so after every decision stage, and whenever the
// kernel announces a route of the subnet or a link event, the kernel's
// route is compared with the route last programmed successfully: present,
// the same next-hop devices, the same weights (a lone next hop has none in
// the kernel). When it differs (deleted by hand, dropped with a vanished
// device, replaced by another program), the current picture is programmed
// at once whatever the dwell, after a warning line that names what was
// found; an announcement ends the wait, so that the cycle that puts the
// route back probes first. No fight: another change within the dwell after
// a restoration waits for the dwell, and the log says once per fight that
// another program keeps changing the route. Before the first successful
// programming and after a failed one nothing is compared; the retry rule
// above holds.
//
// The loop's other faces live beside it: the state line in state_line.cc,
// the metrics figures and their writer in loop_metrics.h, and the drivers
// that run cycles until the process stops in daemon/loop_driver.h.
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

#include "base/clock.h"
#include "host/kernel_route.h"
#include "host/shell_cmd.h"
#include "metrics/textfile.h"
#include "route/route_table.h"
#include "tunnel/health.h"
#include "tunnel/policy.h"
#include "tunnel/wg.h"

namespace lanefold {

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
  // Programmings that put back a route changed or lost outside the daemon.
  uint64_t restored = 0;
};

// What the probes of one tunnel saw, beside its health record.
struct ProbeHistory {
  ProbeOutcome latest = ProbeOutcome::kAnswered;
  // Probes in a row that did not get an answer, whatever failed: the link,
  // the probe address or the pings. The record's Fail keeps its own rule (a
  // down link or a missing address sets it to 1), so it cannot tell an
  // operator how long a link has been down.
  int64_t failedInRow = 0;
};

// Whether the kernel's route is the one programmed with next hops
// `weights` (interface name to weight).
bool SameRoute(const KernelRoute& kernel,
               const std::map<std::string, int64_t>& weights);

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
  // What the probes of every tunnel in `routes` saw, pruned with it.
  std::map<std::string, ProbeHistory> seen;
  // The latest discovery listed no tunnel (and that was logged when the
  // listing turned empty).
  bool listedNone = false;
  // What was said about the latest empty listing: why no tunnel was found.
  std::string noTunnelText;
  // Boot-clock second of the last restoration; empty before the first.
  std::optional<int64_t> lastRestore;
  // A restoration has been held back by the dwell, and the fight with
  // another program was logged; ends once the route has stayed in place for
  // a dwell after the last restoration.
  bool fighting = false;
  // Reading the kernel's route fails (and that was logged once).
  bool kernelReadFailing = false;
  // How long the latest probe of each tunnel took, in nanoseconds; only
  // native probes are timed. Pruned with `routes`.
  std::map<std::string, int64_t> probeNanos;
};

class ControlLoop {
 public:
  // Reads WIREGUARD_SUBNET and WIREGUARD_PRIVATE_IP once. Without `kernel`
  // the kernel's route is never looked at.
  ControlLoop(CommandRunner& runner, Clock& clock, InterfaceLister lister,
              KernelRoutes* kernel = nullptr);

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
  std::string StateJson();  // in state_line.cc

  // The main tunnel while it is up; nothing while there is none or it is
  // down. The state line and the metrics both say this one.
  const std::string* CurrentMain() const;

  // Whether the picture of the last decision stage differs from the route
  // last programmed (held back by the dwell, or to be retried after a
  // failure). False while no tunnel is up: nothing would be programmed.
  bool PendingChange();

  // Fills the tunnels, the programming figures and the pending change of
  // `s`; leaves the cycle figures and the start time alone. In
  // loop_metrics.cc, beside LoopMetrics.
  void FillMetrics(MetricsSnapshot& s);

  // The descriptor of the kernel's announcements; -1 without a reader.
  int KernelEventFd() const;

  // Takes the kernel's announcements; whether the route must be put back
  // now, so that the wait should end and the next cycle start at once.
  bool KernelEventCallsForCycle();

  const LoopState& state() const { return state_; }

  // Tests and benchmarks only: puts a table in place without cycles.
  LoopState& TEST_mutable_state() { return state_; }

 private:
  ProbeHistory Seen(const std::string& name) const;
  RouteInferface& Record(const std::string& ifc);
  // Keeps the outcome of a tunnel's latest probe and its count of failures
  // in a row.
  void NoteProbe(const std::string& ifc, ProbeOutcome outcome);
  // Whether fast withdrawal is on and a next hop of the route last
  // programmed is now down or no longer in the table.
  bool FastWithdrawalDue() const;
  // What the kernel holds when it differs from the route last programmed
  // successfully, as the warning says it ("is missing from the kernel", or
  // "was changed outside lanefold, found: <next hops>"); nothing when it is
  // the same or nothing is known.
  std::optional<std::string> KernelRouteDiffers();
  // Whether a restoration at boot second `t` would come within the dwell
  // after the last one.
  bool RestorationHeld(int64_t t) const;

  CommandRunner& runner_;
  Clock& clock_;
  InterfaceLister lister_;
  KernelRoutes* kernel_;
  LoopState state_;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_LOOP_H_
