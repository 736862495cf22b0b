// Settings. The daemon is configured through environment variables only:
//
//   WIREGUARD_SUBNET             required  remote subnet of the route
//   WIREGUARD_PRIVATE_IP         required  source address of the route
//   WIREGUARD_ETC_DIR            "/etc/wireguard"
//   WIREGUARD_QUICK_RELOAD_PATH  "/opt/tandrel/bin/wg-quick-up-reload"
//   WIREGUARD_ROUTES_MTU         "1200"
//   SHELL_CMD                    "/usr/bin/bash"
//
// and opt-ins that are not among the six and change nothing while unset:
// LANEFOLD_FAST_WITHDRAW, read by the decision stage (exactly "1" turns it
// on); LANEFOLD_PROBES, read once at start (exactly "native" probes without
// a process per step); and LANEFOLD_METRICS_FILE, the textfile for
// node-exporter, read once at start (empty counts as unset).
// LANEFOLD_ROUTE_WATCH, read once at start, turns off (exactly "0") the
// watch on the kernel's route, which is on otherwise: for a test host whose
// `ip` programs nothing. LANEFOLD_PROBE_TARGET, read once at start by the
// native probes (empty counts as unset): the address probed through a tunnel
// whose peers have no single-host allowed IP.
// LANEFOLD_PROBE_INTERVAL_MS and LANEFOLD_DOWN_AFTER,
// read once at start with native probes: their cadence (tunnel/cadence.h).
// LANEFOLD_CONTROL_SOCKET, read once at start (empty counts as unset): where
// lanefoldctl asks for the status. LANEFOLD_TRACK_FILE, read once at start
// (empty counts as unset): the file keepalived's track_file reads the
// gateway's health from (route/health_check.h).
//
// A variable set to the empty string counts as set. Values are used as text;
// the start says what will go wrong with one (host/settings_check.h). The
// lookups cache nothing: WIREGUARD_ETC_DIR, WIREGUARD_ROUTES_MTU, SHELL_CMD,
// LANEFOLD_FAST_WITHDRAW and PATH are looked up again at every use; the
// others are read once at start (the subnet and the source address by the
// control loop as it is made, the reload path by the start-up pass).
// Thread rules: reads only. The one change the daemon makes to its
// environment, removing the service manager's notification variables, is
// Notifier::FromEnvironment (host/notify.h), which the daemon calls at start
// before it starts any thread.
#ifndef LANEFOLD_HOST_ENV_H_
#define LANEFOLD_HOST_ENV_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanefold {

inline constexpr char kEnvSubnet[] = "WIREGUARD_SUBNET";
inline constexpr char kEnvPrivateIp[] = "WIREGUARD_PRIVATE_IP";
inline constexpr char kEnvEtcDir[] = "WIREGUARD_ETC_DIR";
inline constexpr char kEnvQuickReloadPath[] = "WIREGUARD_QUICK_RELOAD_PATH";
inline constexpr char kEnvRoutesMtu[] = "WIREGUARD_ROUTES_MTU";
inline constexpr char kEnvShellCmd[] = "SHELL_CMD";
inline constexpr char kEnvMetricsFile[] = "LANEFOLD_METRICS_FILE";
inline constexpr char kEnvFastWithdraw[] = "LANEFOLD_FAST_WITHDRAW";
inline constexpr char kEnvRouteWatch[] = "LANEFOLD_ROUTE_WATCH";
inline constexpr char kEnvProbes[] = "LANEFOLD_PROBES";
inline constexpr char kEnvProbeIntervalMs[] = "LANEFOLD_PROBE_INTERVAL_MS";
inline constexpr char kEnvDownAfter[] = "LANEFOLD_DOWN_AFTER";
inline constexpr char kEnvControlSocket[] = "LANEFOLD_CONTROL_SOCKET";
inline constexpr char kEnvProbeTarget[] = "LANEFOLD_PROBE_TARGET";
inline constexpr char kEnvTrackFile[] = "LANEFOLD_TRACK_FILE";
inline constexpr char kEnvRouteGroups[] = "LANEFOLD_ROUTE_GROUPS";
inline constexpr char kEnvResilientBuckets[] = "LANEFOLD_RESILIENT_BUCKETS";
inline constexpr char kEnvResilientIdleTimer[] =
    "LANEFOLD_RESILIENT_IDLE_TIMER";

// Every variable of the two families lanefold reads; another name of
// either family is most likely a misspelt one, and the start says so.
inline constexpr const char* kKnownVariables[] = {
    kEnvSubnet,           kEnvPrivateIp,
    kEnvEtcDir,           kEnvQuickReloadPath,
    kEnvRoutesMtu,        kEnvMetricsFile,
    kEnvFastWithdraw,     kEnvRouteWatch,
    kEnvProbes,           kEnvProbeIntervalMs,
    kEnvDownAfter,        kEnvControlSocket,
    kEnvProbeTarget,      kEnvTrackFile,
    kEnvRouteGroups,      kEnvResilientBuckets,
    kEnvResilientIdleTimer,
};

inline constexpr char kDefaultEtcDir[] = "/etc/wireguard";
inline constexpr char kDefaultQuickReloadPath[] =
    "/opt/tandrel/bin/wg-quick-up-reload";
inline constexpr char kDefaultRoutesMtu[] = "1200";
inline constexpr char kDefaultShellCmd[] = "/usr/bin/bash";

// The native probes' cadence. The default interval is the pause of a second
// they have always kept. Below the shortest, the echoes of a few tunnels
// cost more CPU than a gateway should give and a round trip alone may
// exceed the interval; beyond the longest, a dead tunnel would go unnoticed
// for longer than a WireGuard session lives. The down count has no default
// here: unset, the health rule's own holds.
inline constexpr int64_t kDefaultProbeIntervalMs = 1000;
inline constexpr int64_t kMinProbeIntervalMs = 10;
inline constexpr int64_t kMaxProbeIntervalMs = 60000;
inline constexpr int64_t kMaxDownAfter = 100;

// A resilient group's buckets and idle timer. A bucket is the share of the
// flows' hash space that stays on one tunnel: 128 give every tunnel of a
// few its weight to within a bucket or two. A bucket that carried no packet
// for the idle timer may move to another tunnel when the weights change;
// one in use stays, so a flow keeps its tunnel for as long as it sends
// within the timer: 120 s outlast a TCP keepalive or an interactive
// session's pause. `ip` takes 1 to 65535 buckets (the kernel refuses 0, and
// a group's count cannot change in place) and an idle timer of up to
// 42949671 s (hundredths of a second in 32 bits); a timer of 0 makes every
// bucket idle at once, so that every weight change moves flows in use.
inline constexpr int64_t kDefaultResilientBuckets = 128;
inline constexpr int64_t kMaxResilientBuckets = 65535;
inline constexpr int64_t kDefaultResilientIdleTimer = 120;
inline constexpr int64_t kMaxResilientIdleTimer = 42949671;

// The value of `key` when present (even empty), else nothing.
std::optional<std::string> LookupEnv(const char* key);

// The names of the variables in the environment, in its order.
std::vector<std::string> EnvNames();

// The value of `key` when present, even if empty; `defaultValue` otherwise.
std::string GetEnvOrDefault(const char* key, const std::string& defaultValue);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_ENV_H_
