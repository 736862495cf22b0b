// The status face: the daemon's picture for an operator at a glance, as the
// control socket answers it (a table, or JSON with the state line's keys
// where they exist) and as one short line for the service manager's status.
//
// Every figure shown is a field of Status, which BuildStatus fills from a
// const loop: a new figure is one field, its fill, and its renderers.
// Reading it changes nothing.
//
// Thread rules: BuildStatus runs on the worker, which owns the loop; a
// Status is a plain value, and the renderers are pure.
#ifndef LANEFOLD_ROUTE_STATUS_H_
#define LANEFOLD_ROUTE_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route/loop.h"

namespace lanefold {

struct TunnelStatus {
  std::string name;
  bool up = false;
  // As the state line says it: "no ping answered", "coming up (1 of 3)"...
  std::string reason;
  // The address pinged; empty when the tunnel has none or was not probed.
  std::string probeAddress;
  // Mean round trip of the latest probe in microseconds; -1 without one.
  int64_t rttUs = -1;
  // Seconds since the latest handshake; -1 when none was read.
  int64_t handshakeAge = -1;
  // The route's picture: 0 while down.
  int64_t weight = 0;
  // Seconds since the tunnel went up or down (or was first probed).
  std::optional<int64_t> secondsInState;
  int64_t failedInRow = 0;
  // The record's counters, as the state line has them.
  int64_t ok = 0;
  int64_t fail = 0;
  // With a probe cadence: the hold-back, smoothed round trip and loss.
  std::optional<CadenceFigures> steady;
};

// The kernel's route as far as the daemon knows it.
enum class KernelRouteState {
  kNotProgrammed,  // no programming yet
  kAsProgrammed,   // the reference stands
  kUnknown,        // the last programming failed
  kNotFound,       // the route just programmed was not found
  kMissing,        // lost outside the daemon, not put back yet
};

struct Status {
  std::string subnet;
  KernelRouteState route = KernelRouteState::kNotProgrammed;
  uint64_t restored = 0;
  bool pendingChange = false;
  // While a change is pending: seconds until the dwell lets it in (0: at
  // the next round).
  std::optional<int64_t> pendingInSeconds;
  std::optional<int64_t> secondsSinceRouteChange;
  // The main tunnel while it is up, and its round trip in microseconds.
  std::optional<std::string> main;
  int64_t mainRttUs = -1;
  std::vector<TunnelStatus> tunnels;
};

// The picture of `loop` at boot nanosecond `now_ns` of its clock.
// `no_address_hint` follows the reason "no single-host allowed IP", as in
// the state line.
Status BuildStatus(const ControlLoop& loop, int64_t now_ns,
                   std::string_view no_address_hint = {});

// How the route state reads: "as programmed", "missing from the kernel"...
std::string_view KernelRouteStateName(KernelRouteState s);

// The table for `lanefoldctl status`, lines ending in "\n".
std::string StatusText(const Status& s);
// One line of JSON, ending in "\n".
std::string StatusJson(const Status& s);
// One line for the service manager: "3/3 tunnels up, main wg.b 2 ms, route
// as programmed"; "0/3 tunnels up: keeping the last route". No clocks in
// it; besides the picture it moves only with the main tunnel's round trip,
// which StatusPacer sends at most every kStatusRttSeconds.
std::string StatusSummary(const Status& s);

// Seconds between two status lines that differ in the main tunnel's round
// trip alone: a round trip that jitters across a millisecond would
// otherwise send one every round.
inline constexpr int64_t kStatusRttSeconds = 10;

// When the service manager's status line goes out: at once when the
// picture changes (anything but the main tunnel's round trip), and for a
// new round trip alone once kStatusRttSeconds have passed since the last
// line sent; never the line last sent again. Plain value, worker-owned.
class StatusPacer {
 public:
  // The line to send for `s` at boot nanosecond `now_ns`; nothing when
  // it is to wait (or is the one sent last).
  std::optional<std::string> Next(const Status& s, int64_t now_ns);

 private:
  std::optional<std::string> sent_;
  // The line last sent with the round trip left out.
  std::string picture_;
  int64_t sentNs_ = 0;
};

// The answer to one request of the control socket (a line without its line
// feed): "status" the table, "status json" the JSON, "check" the pair's
// health check (route/health_check.h), which reads the kernel's route;
// anything else one line starting "error: ".
std::string AnswerRequest(const ControlLoop& loop, int64_t now_ns,
                          std::string_view request,
                          std::string_view no_address_hint = {});

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_STATUS_H_
