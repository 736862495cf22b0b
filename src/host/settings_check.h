// The settings checked at start. The daemon still uses every value of the
// six WireGuard settings as text, as it always has; the checks only say,
// before the first cycle, what will go wrong with a value, naming the
// variable, its value and what to write instead, so that an operator does
// not have to guess from `ip`'s complaint at the first route change:
//
//   WIREGUARD_SUBNET      empty, or no address/length at all   refusal
//                         a bare address (a host route), host
//                         bits set, a length not in decimal    warning
//   WIREGUARD_PRIVATE_IP  not an IPv4 or IPv6 address           refusal
//                         or not of the subnet's family       warning
//   WIREGUARD_ROUTES_MTU  no number from 68 to 65535 after an
//                         optional "lock"                      refusal
//                         more words after the number (`ip`
//                         takes them as route options)         warning
//   SHELL_CMD             (or its default) names no executable
//                         file, a bare name looked up in PATH
//                         as the runner does                   refusal
//   LANEFOLD_*, WIREGUARD_*  a name lanefold does not read, with
//                         the nearest one it reads (CheckVariableNames)
//                                                              warning
//   LANEFOLD_FAST_WITHDRAW, LANEFOLD_PROBES, LANEFOLD_ROUTE_WATCH
//                         a value the switch does not take: the
//                         switch stays at its default             warning
//   LANEFOLD_PROBE_INTERVAL_MS, LANEFOLD_DOWN_AFTER
//                         with native probes: not a whole number
//                         within its bounds (host/env.h)          refusal
//                         with the shell probes: set at all,
//                         since only native probes take it        warning
//   LANEFOLD_PROBE_TARGET with native probes: not an IPv4 or IPv6
//                         address                                refusal
//                         with the shell probes: set at all,
//                         since only native probes take it        warning
//   LANEFOLD_ROUTE_GROUPS a value other than multipath or
//                         resilient                              refusal
//   LANEFOLD_RESILIENT_BUCKETS, LANEFOLD_RESILIENT_IDLE_TIMER
//                         with resilient groups: not a whole
//                         number within its bounds (host/env.h)  refusal
//                         without them: set at all, since only
//                         resilient groups take it                warning
//   LANEFOLD_METRICS_FILE a relative path                     refusal
//                         something that exists and is not a
//                         regular file (a device such as
//                         /dev/null, a FIFO, a directory)         refusal
//   LANEFOLD_TRACK_FILE   a relative path; a directory that does not
//                         exist or the daemon cannot write in;
//                         something there that is not a regular
//                         file                                    refusal
//
// A refusal ends the start with kExitSettings; the packaged unit does not
// restart on it. Values are escaped for the log (EscapeLogName), so a line
// feed in a setting can never start a line of its own.
//
// Also here: the one start line with the version and the settings in force,
// and the hint that follows a missing required variable.
//
// Pure functions of the environment lookup they are given and, for the
// metrics file and the shell, of the file system; safe from any thread.
#ifndef LANEFOLD_HOST_SETTINGS_CHECK_H_
#define LANEFOLD_HOST_SETTINGS_CHECK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lanefold {

// Exit status of a start refused for a setting.
inline constexpr int kExitSettings = 3;

// Looks up one environment variable: its value when set (even empty).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

struct SettingProblem {
  std::string message;  // the log line's text
  bool refuse = false;  // the daemon must not start
};

// The problems of the settings, in a fixed order; empty when all is well.
std::vector<SettingProblem> CheckSettings(const EnvLookup& env);

// The native probes' cadence as numbers: the interval (the default when
// unset) and the down count (nothing when unset); nothing at all when a
// value is one CheckSettings refuses with native probes.
struct CadenceSettings {
  int64_t intervalMs = 0;
  std::optional<int64_t> downAfter;
};
std::optional<CadenceSettings> ReadCadenceSettings(const EnvLookup& env);

// How the route's next hops are grouped: a plain multipath route (IPv4; an
// IPv6 route's hash-threshold group), or with LANEFOLD_ROUTE_GROUPS=resilient
// a resilient nexthop group of `buckets` buckets and an idle timer of
// `idleTimer` seconds, for both families. Nothing when a value is one
// CheckSettings refuses.
struct RouteGroupSettings {
  bool resilient = false;
  uint32_t buckets = 0;
  uint32_t idleTimer = 0;
};
std::optional<RouteGroupSettings> ReadRouteGroupSettings(const EnvLookup& env);

// The start line: "lanefold <version> starting: subnet <s>, source <ip>,
// mtu <m>, tunnels <dir>/*.*.conf, probes <shell|native>, fast withdrawal
// <on|off>, route watch <on|off>, metrics <file|off>", and ", track file
// <file>" after it when one is set. Empty values read
// ''; every value is escaped. With native probes and a cadence set, the
// probes read "native every <n> ms, down after <k>" (k: "1" unless set).
std::string StartLine(const EnvLookup& env);

// A warning for each variable of `names` (the environment's) that starts
// LANEFOLD_ or WIREGUARD_ and is not one lanefold reads, naming the nearest
// one it reads: a misspelt setting is otherwise silently ignored.
std::vector<SettingProblem> CheckVariableNames(
    const std::vector<std::string>& names);

// The line after the "Mising environment variable '<name>'" lines, one for
// each of `names` missing: where the packaged service reads its
// environment.
std::string MissingVariableHint(const std::vector<std::string>& names);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_SETTINGS_CHECK_H_
