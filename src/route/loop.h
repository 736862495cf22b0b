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
#include "host/shell_cmd.h"
#include "process/cancel.h"
#include "process/notify.h"
#include "route/route_interface.h"

namespace lanefold {

inline constexpr int64_t failDownFast = 1;
inline constexpr int64_t successUp = 3;
inline constexpr int64_t handshakeAgeDown = 120;
inline constexpr int sleep = 1;
inline constexpr int64_t diffMicroSeconds = 10000;
inline constexpr int64_t mainRouteWeight = 256;
inline constexpr int64_t secondaryRoutesWeight = 64;
inline constexpr int64_t minDwell = 15;

using InterfaceLister = std::function<std::vector<std::string>()>;

// What the latest probe of a tunnel saw, so the state report can say why a
// tunnel is down.
enum class ProbeOutcome { kLinkDown, kNoAddress, kNoAnswer, kAnswered };

// Why a tunnel is what it is, for operators: "link down", "no single-host
// allowed IP", "no ping answered", "coming up (n of 3)" or "up".
std::string TunnelReason(const RouteInferface& r, ProbeOutcome seen);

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
  // The latest probe outcome of every tunnel in `routes`, pruned with it.
  std::map<std::string, ProbeOutcome> seen;
  // The latest discovery listed no tunnel (and that was logged once).
  bool listedNone = false;
};

// The structural hash of a route table, leaving out the volatile fields
// ("ok", "fail", "age", "probeRtt").
uint64_t RoutesHash(const RouteTable& routes);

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

  // The state as one line of JSON: every record with its serialised names
  // and the reason for its state, the main tunnel, whether a route change is
  // pending, and the seconds since the last route programming (null before the
  // first). Weights and main are the daemon's current picture: a down tunnel
  // weighs 0, and main is null while the main tunnel is down. An age of -1
  // means no handshake read.
  std::string StateJson();

  const LoopState& state() const { return state_; }
  LoopState& mutable_state() { return state_; }

 private:
  ProbeOutcome UpdateHealth(RouteInferface& r);
  ProbeOutcome Seen(const std::string& name) const;

  CommandRunner& runner_;
  Clock& clock_;
  InterfaceLister lister_;
  LoopState state_;
};

// Runs cycles of `loop` until `ctx` is cancelled: a cancellation check before
// each cycle and a one-second wait after it that cancellation ends at once.
// A state request is answered with one log line during the wait (or right
// after the cycle under way) without shortening the wait. With a notifier,
// every cycle starts with a watchdog message.
void loopWithContext(CancelToken& ctx, ControlLoop& loop,
                     Notifier* notifier = nullptr);

// The daemon's loop against the real host.
void loopWithContext(CancelToken& ctx, Notifier* notifier = nullptr);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_LOOP_H_
