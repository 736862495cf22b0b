#include "host/settings_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/log_name.h"
#include "base/parse.h"
#include "base/version.h"
#include "host/env.h"
#include "host/ip_address.h"
#include "host/shell_cmd.h"

namespace lanefold {
namespace {

// "NAME='value'", the value escaped for the log.
std::string Named(const char* name, const std::string& value) {
  return std::string(name) + "='" + EscapeLogName(value) + "'";
}

// A value for the start line: escaped, and '' when empty.
std::string Shown(const std::string& value) {
  return value.empty() ? "''" : EscapeLogName(value);
}

// The words of a setting as `ip` gets them: split at spaces, tabs and line
// feeds, as the route command splits it.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    const size_t end =
        std::min(text.find_first_of(" \t\n", start), text.size());
    words.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

// `word` as a number as `ip` reads one (strtoul with base 0: decimal,
// 0x hexadecimal or 0 octal, the whole word, within 32 bits).
std::optional<uint64_t> IpUnsigned(const std::string& word) {
  if (word.empty() || word[0] == '-' || word[0] == '+' ||
      std::isspace(static_cast<unsigned char>(word[0])))
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(word.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull)
    return std::nullopt;
  return v;
}

SettingProblem Refusal(std::string text) {
  return {std::move(text) + "; not starting", true};
}

SettingProblem Warning(std::string text) { return {std::move(text), false}; }

// " (ip reads /016 as /14)" when the length is not written in decimal, as
// `ip` reads a leading 0 as octal and 0x as hexadecimal; empty otherwise.
std::string LengthAsIpReadsIt(const std::string& text, const IpPrefix& p) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return "";
  const std::string written = text.substr(slash + 1);
  if (written == std::to_string(p.len)) return "";
  return " (ip reads /" + EscapeLogName(written) + " as /" +
         std::to_string(p.len) + ")";
}

// The network of `p` (host bits cleared) as text.
std::string NetworkText(IpPrefix p) {
  const int bytes = static_cast<int>(AddressSize(p.addr));
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::min(8, std::max(0, p.len - i * 8));
    p.addr.bytes[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return PrefixText(p);
}

bool HostBitsSet(const IpPrefix& p) {
  const int bytes = static_cast<int>(AddressSize(p.addr));
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::min(8, std::max(0, p.len - i * 8));
    if ((p.addr.bytes[i] & ~(0xFF00 >> keep) & 0xFF) != 0) return true;
  }
  return false;
}

std::optional<SettingProblem> CheckSubnet(const std::string& v) {
  const char* const name = kEnvSubnet;
  if (v.empty()) {
    return Refusal(std::string(name) +
                   " is empty: every ip route replace would fail; set it to "
                   "the remote network as address/length, like 10.8.0.0/16");
  }
  std::optional<IpPrefix> p = ParseRoutePrefix(v);
  if (!p) {
    return Refusal(Named(name, v) +
                   " is not address/length: every ip route replace would "
                   "fail; write the remote network as address/length, like "
                   "10.8.0.0/16");
  }
  if (v.find('/') == std::string::npos) {
    return Warning(Named(name, v) +
                   " has no prefix length: the route goes to that one address "
                   "(a host route); write the remote network as "
                   "address/length, " +
                   EscapeLogName(v) + "/<length>");
  }
  if (HostBitsSet(*p)) {
    return Warning(Named(name, v) +
                   " has host bits set: every ip route replace will fail "
                   "(Invalid prefix for given prefix length); write the "
                   "network, " +
                   NetworkText(*p) + LengthAsIpReadsIt(v, *p));
  }
  if (const std::string read = LengthAsIpReadsIt(v, *p); !read.empty()) {
    return Warning(Named(name, v) + " has a length not in decimal" + read +
                   ": the route goes to " + PrefixText(*p) +
                   "; write the length in decimal");
  }
  return std::nullopt;
}

// Every value that is not one address is refused: `ip` takes none of them
// after "src".
std::optional<SettingProblem> CheckPrivateIp(const std::string& v) {
  const char* const name = kEnvPrivateIp;
  unsigned char buf[16];
  if (inet_pton(AF_INET, v.c_str(), buf) == 1 ||
      inet_pton(AF_INET6, v.c_str(), buf) == 1)
    return std::nullopt;
  if (v.empty()) {
    return Refusal(std::string(name) +
                   " is empty: every ip route replace would fail; set it to "
                   "an address of this gateway, like 10.8.0.1");
  }
  const size_t slash = v.find('/');
  const std::string bare = v.substr(0, slash);
  if (slash != std::string::npos &&
      (inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
       inet_pton(AF_INET6, bare.c_str(), buf) == 1)) {
    return Refusal(Named(name, v) +
                   " is not an address: every ip route replace would fail "
                   "(Invalid prefsrc address); write it without the prefix "
                   "length, " +
                   EscapeLogName(bare));
  }
  return Refusal(Named(name, v) +
                 " is not an IPv4 or IPv6 address: every ip route replace "
                 "would fail (Invalid prefsrc address); set it to an address "
                 "of this gateway, like 10.8.0.1");
}

// The MTUs a route can have: IPv4's least, and the most a 16-bit length
// field carries.
constexpr uint64_t kMinRouteMtu = 68;
constexpr uint64_t kMaxRouteMtu = 65535;

// The number after an optional "lock" must be one the kernel takes for a
// route's MTU; words after it are passed to `ip` as further route options,
// which may be meant, and stay a warning.
std::optional<SettingProblem> CheckMtu(const std::optional<std::string>& v) {
  const char* const name = kEnvRoutesMtu;
  if (!v) return std::nullopt;  // the default
  if (v->empty()) {
    return Refusal(std::string(name) +
                   " is empty: every ip route replace would fail on a missing "
                   "mtu value; remove the line for the default " +
                   kDefaultRoutesMtu + ", or give a number like 1420");
  }
  std::vector<std::string> words = Words(*v);
  if (!words.empty() && words[0] == "lock") words.erase(words.begin());
  const std::optional<uint64_t> mtu =
      words.empty() ? std::nullopt : IpUnsigned(words[0]);
  if (!mtu || *mtu < kMinRouteMtu || *mtu > kMaxRouteMtu) {
    return Refusal(Named(name, *v) + " has no MTU from " +
                   std::to_string(kMinRouteMtu) + " to " +
                   std::to_string(kMaxRouteMtu) +
                   ": every ip route replace would fail; write a number like "
                   "1420, or lock 1420");
  }
  if (words.size() == 1) return std::nullopt;
  return Warning(Named(name, *v) +
                 " is more than an MTU: ip takes the words after the number "
                 "as further route options; write a number like 1420, or "
                 "lock 1420, unless they are meant");
}

// The shell every command runs through, found as the runner finds it.
std::optional<SettingProblem> CheckShell(const EnvLookup& env) {
  const std::optional<std::string> v = env(kEnvShellCmd);
  const std::string shell = v.value_or(kDefaultShellCmd);
  const std::optional<std::string> path = env("PATH");
  std::string found;
  if (FindShellProgram(shell, path ? path->c_str() : nullptr, &found))
    return std::nullopt;
  if (shell.empty()) {
    return Refusal(std::string(kEnvShellCmd) +
                   " is empty: no command can run; remove the line for the "
                   "default " +
                   kDefaultShellCmd + ", or name a bash-compatible shell");
  }
  const bool bare = shell.find('/') == std::string::npos;
  return Refusal(Named(kEnvShellCmd, shell) + (v ? "" : " (the default)") +
                 " names no executable file" + (bare ? " in PATH" : "") +
                 ": no command can run; name a bash-compatible shell by its "
                 "full path, like /usr/bin/bash");
}

// A switch with the values it takes; nothing when its value is one of them,
// unset or empty.
std::optional<std::string> CheckSwitch(const EnvLookup& env, const char* name,
                                       std::initializer_list<const char*> takes,
                                       const char* what) {
  const std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  for (const char* t : takes) {
    if (*v == t) return std::nullopt;
  }
  return Named(name, *v) + " is not a value it takes: " + what;
}

// A whole decimal number within [lo, hi]; nothing otherwise.
std::optional<int64_t> Bounded(const std::optional<std::string>& v, int64_t lo,
                               int64_t hi) {
  if (!v) return std::nullopt;
  const std::optional<uint64_t> n = ParseUint64(*v);
  if (!n || *n < static_cast<uint64_t>(lo) || *n > static_cast<uint64_t>(hi))
    return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The cadence's settings: refused when native probes would use a value
// that makes no sense, said to be ignored with the shell probes.
void CheckCadence(const EnvLookup& env, std::vector<SettingProblem>& out) {
  const bool native = env(kEnvProbes) == "native";
  struct Setting {
    const char* name;
    int64_t lo, hi;
    const char* what;
  } settings[] = {
      {kEnvProbeIntervalMs, kMinProbeIntervalMs, kMaxProbeIntervalMs,
       "milliseconds between a tunnel's echoes"},
      {kEnvDownAfter, 1, kMaxDownAfter,
       "missed echoes in a row that take a tunnel down"},
  };
  for (const Setting& s : settings) {
    const std::optional<std::string> v = env(s.name);
    if (!v) continue;
    if (!native) {
      out.push_back({Named(s.name, *v) +
                         " is for native probes (LANEFOLD_PROBES=native); "
                         "the shell probes keep their cycle and ignore it",
                     false});
      continue;
    }
    if (Bounded(v, s.lo, s.hi)) continue;
    out.push_back({Named(s.name, *v) + " is not a whole number from " +
                       std::to_string(s.lo) + " to " + std::to_string(s.hi) +
                       " (" + s.what + "); not starting",
                   true});
  }
}

// Something in place of the metrics file that the writer must not replace.
std::optional<std::string> CheckMetricsFile(
    const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  // A relative path would name a file wherever the daemon happens to run
  // from: the service's working directory is /, seldom what was meant.
  if ((*v)[0] != '/') {
    return Named(kEnvMetricsFile, *v) +
           " is not an absolute path: name the file from /, like "
           "/var/lib/prometheus/node-exporter/lanefold.prom, or unset it; not "
           "starting";
  }
  struct stat st;
  if (lstat(v->c_str(), &st) != 0)
    return std::nullopt;  // made at the first cycle
  const char* kind = nullptr;
  if (S_ISDIR(st.st_mode)) {
    kind = "a directory";
  } else if (S_ISCHR(st.st_mode)) {
    kind = "a character device";
  } else if (S_ISBLK(st.st_mode)) {
    kind = "a block device";
  } else if (S_ISFIFO(st.st_mode)) {
    kind = "a FIFO";
  } else if (S_ISSOCK(st.st_mode)) {
    kind = "a socket";
  } else {
    return std::nullopt;  // a regular file, or a link that is replaced whole
  }
  return Named(kEnvMetricsFile, *v) + " is " + kind +
         ", not a regular file: the metrics file is replaced at every cycle; "
         "name a file of its own, like "
         "/var/lib/prometheus/node-exporter/lanefold.prom, or unset it; not "
         "starting";
}

// The track file is written at start and replaced at every change of the
// gateway's health, by a temporary file in the same directory renamed over
// it: the path must be absolute (a relative one would land wherever the
// daemon was started), its directory one the daemon can write in, and what
// stands at the path a regular file or nothing. A directory that does not
// exist yet is not made: keepalived would be reading a path nobody set up.
std::optional<std::string> CheckTrackFile(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  const std::string example =
      "name a file of its own, like /run/lanefold/track, or unset it; not "
      "starting";
  if ((*v)[0] != '/') {
    return Named(kEnvTrackFile, *v) +
           " is not an absolute path: keepalived reads it by its full "
           "path; " +
           example;
  }
  const size_t slash = v->rfind('/');
  const std::string dir = slash == 0 ? "/" : v->substr(0, slash);
  if (slash + 1 == v->size()) {
    return Named(kEnvTrackFile, *v) + " names a directory, not a file; " +
           example;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Named(kEnvTrackFile, *v) + ": " + EscapeLogName(dir) +
           (stat(dir.c_str(), &st) != 0 ? " does not exist"
                                        : " is not a directory") +
           ", and the file is made in it; make the directory, or " + example;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return Named(kEnvTrackFile, *v) + ": " + EscapeLogName(dir) +
           " is not writable for the daemon, and the file is replaced in it "
           "at every change; " +
           example;
  }
  if (lstat(v->c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    return Named(kEnvTrackFile, *v) +
           " is not a regular file: the track file is replaced at every "
           "change; " +
           example;
  }
  return std::nullopt;
}

// A source address of the other family than the subnet: the kernel takes
// no such route. Nothing when either does not parse (said above).
std::optional<std::string> CheckFamilies(const std::string& subnet,
                                         const std::string& ip) {
  const std::optional<IpPrefix> net = ParseRoutePrefix(subnet);
  const std::optional<IpAddress> addr = ParseIpAddress(ip);
  if (!net || !addr || addr->v6 == net->addr.v6) return std::nullopt;
  auto word = [](const IpAddress& a) { return a.v6 ? "IPv6" : "IPv4"; };
  return Named(kEnvPrivateIp, ip) + " is an " + word(*addr) + " address and " +
         Named(kEnvSubnet, subnet) + " an " + word(net->addr) +
         " network: every ip route replace will fail; set a source address "
         "of the subnet's family (for both families, run one instance each)";
}

// Single-character insertions, deletions and substitutions that turn `a`
// into `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The probes for the start line, with the cadence when one is set.
std::string ProbesShown(const EnvLookup& env) {
  if (env(kEnvProbes) != "native") return "shell";
  if (!env(kEnvProbeIntervalMs) && !env(kEnvDownAfter)) return "native";
  const std::optional<CadenceSettings> c = ReadCadenceSettings(env);
  if (!c) return "native";
  return "native every " + std::to_string(c->intervalMs) + " ms, down after " +
         std::to_string(c->downAfter.value_or(1));
}

// The probe target must be an address: a name or a typo would leave every
// subnet-only tunnel down without a word. Only native probes use it: with
// the shell probes it is said to be ignored (CheckProbeTargetUsed), and it
// is, whatever it holds.
std::optional<std::string> CheckProbeTarget(const EnvLookup& env) {
  const std::optional<std::string> v = env(kEnvProbeTarget);
  if (!v || v->empty() || env(kEnvProbes) != "native") return std::nullopt;
  if (!ParseIpAddress(*v))
    return Named(kEnvProbeTarget, *v) +
           " is not an IPv4 or IPv6 address: set the address of a host the "
           "peers answer for through every tunnel, like 10.8.0.1, or unset "
           "it; not starting";
  return std::nullopt;
}

// Only native probes use the target; the shell probes' commands stay as
// they are.
std::optional<std::string> CheckProbeTargetUsed(const EnvLookup& env) {
  const std::optional<std::string> v = env(kEnvProbeTarget);
  if (!v || v->empty() || env(kEnvProbes) == "native") return std::nullopt;
  return Named(kEnvProbeTarget, *v) +
         " is used by native probes only (LANEFOLD_PROBES=native); the shell "
         "probes ignore it";
}

// The route groups: any value but the two refused, since a misspelt
// "resilient" would otherwise reshuffle the flows it was set to keep. The
// buckets and idle timer are refused out of bounds with resilient groups,
// and said to be ignored without them.
void CheckRouteGroups(const EnvLookup& env, std::vector<SettingProblem>& out) {
  const std::optional<std::string> groups = env(kEnvRouteGroups);
  if (groups && !groups->empty() && *groups != "multipath" &&
      *groups != "resilient") {
    out.push_back(Refusal(
        Named(kEnvRouteGroups, *groups) +
        " is not a value it takes: resilient (the route through a resilient "
        "nexthop group, whose flows keep their tunnel) or multipath (the "
        "default: a multipath route)"));
  }
  const bool resilient = groups == "resilient";
  struct Setting {
    const char* name;
    int64_t hi;
    const char* what;
  } settings[] = {
      {kEnvResilientBuckets, kMaxResilientBuckets,
       "the resilient group's buckets"},
      {kEnvResilientIdleTimer, kMaxResilientIdleTimer,
       "seconds without a packet before a bucket may move to another "
       "tunnel"},
  };
  for (const Setting& s : settings) {
    const std::optional<std::string> v = env(s.name);
    if (!v) continue;
    if (!resilient) {
      out.push_back(Warning(Named(s.name, *v) +
                            " is for resilient route groups "
                            "(LANEFOLD_ROUTE_GROUPS=resilient); the route "
                            "ignores it"));
      continue;
    }
    if (Bounded(v, 1, s.hi)) continue;
    out.push_back(Refusal(Named(s.name, *v) +
                          " is not a whole number from 1 to " +
                          std::to_string(s.hi) + " (" + s.what + ")"));
  }
}

}  // namespace

std::vector<SettingProblem> CheckSettings(const EnvLookup& env) {
  std::vector<SettingProblem> problems;
  auto add = [&](std::optional<std::string> message, bool refuse) {
    if (message) problems.push_back({std::move(*message), refuse});
  };
  auto add_problem = [&](std::optional<SettingProblem> p) {
    if (p) problems.push_back(std::move(*p));
  };
  add_problem(CheckSubnet(env(kEnvSubnet).value_or("")));
  add_problem(CheckPrivateIp(env(kEnvPrivateIp).value_or("")));
  add(CheckFamilies(env(kEnvSubnet).value_or(""),
                    env(kEnvPrivateIp).value_or("")),
      false);
  add_problem(CheckMtu(env(kEnvRoutesMtu)));
  add_problem(CheckShell(env));
  add(CheckSwitch(env, kEnvFastWithdraw, {"0", "1"},
                  "1 turns fast withdrawal on, 0 leaves it off; it stays off"),
      false);
  add(CheckSwitch(env, kEnvProbes, {"native", "shell"},
                  "native (probes in-process) or shell (the default: the "
                  "shell commands); probing with the shell commands"),
      false);
  add(CheckSwitch(env, kEnvRouteWatch, {"0", "1"},
                  "0 turns the watch on the kernel's route off, 1 (the "
                  "default) leaves it on; it stays on"),
      false);
  CheckCadence(env, problems);
  CheckRouteGroups(env, problems);
  add(CheckProbeTargetUsed(env), false);
  add(CheckMetricsFile(env(kEnvMetricsFile)), true);
  add(CheckProbeTarget(env), true);
  add(CheckTrackFile(env(kEnvTrackFile)), true);
  return problems;
}

std::vector<SettingProblem> CheckVariableNames(
    const std::vector<std::string>& names) {
  std::vector<SettingProblem> problems;
  for (const std::string& name : names) {
    if (name.rfind("LANEFOLD_", 0) != 0 && name.rfind("WIREGUARD_", 0) != 0)
      continue;
    const char* nearest = nullptr;
    size_t best = 0;
    for (const char* known : kKnownVariables) {
      const size_t d = EditDistance(name, known);
      if (nearest == nullptr || d < best) {
        nearest = known;
        best = d;
      }
    }
    if (best == 0) continue;
    problems.push_back(Warning(EscapeLogName(name) +
                               " is not a variable lanefold reads, and is "
                               "ignored; the nearest it reads is " +
                               nearest));
  }
  return problems;
}

std::optional<CadenceSettings> ReadCadenceSettings(const EnvLookup& env) {
  CadenceSettings c;
  c.intervalMs = kDefaultProbeIntervalMs;
  if (const std::optional<std::string> v = env(kEnvProbeIntervalMs)) {
    const std::optional<int64_t> n =
        Bounded(v, kMinProbeIntervalMs, kMaxProbeIntervalMs);
    if (!n) return std::nullopt;
    c.intervalMs = *n;
  }
  if (const std::optional<std::string> v = env(kEnvDownAfter)) {
    c.downAfter = Bounded(v, 1, kMaxDownAfter);
    if (!c.downAfter) return std::nullopt;
  }
  return c;
}

std::optional<RouteGroupSettings> ReadRouteGroupSettings(const EnvLookup& env) {
  RouteGroupSettings g;
  const std::optional<std::string> groups = env(kEnvRouteGroups);
  if (groups && !groups->empty() && *groups != "multipath" &&
      *groups != "resilient")
    return std::nullopt;
  g.resilient = groups == "resilient";
  g.buckets = static_cast<uint32_t>(kDefaultResilientBuckets);
  g.idleTimer = static_cast<uint32_t>(kDefaultResilientIdleTimer);
  if (!g.resilient) return g;
  if (const std::optional<std::string> v = env(kEnvResilientBuckets)) {
    const std::optional<int64_t> n = Bounded(v, 1, kMaxResilientBuckets);
    if (!n) return std::nullopt;
    g.buckets = static_cast<uint32_t>(*n);
  }
  if (const std::optional<std::string> v = env(kEnvResilientIdleTimer)) {
    const std::optional<int64_t> n = Bounded(v, 1, kMaxResilientIdleTimer);
    if (!n) return std::nullopt;
    g.idleTimer = static_cast<uint32_t>(*n);
  }
  return g;
}

std::string StartLine(const EnvLookup& env) {
  const std::optional<std::string> metrics = env(kEnvMetricsFile);
  const std::string etc = env(kEnvEtcDir).value_or(kDefaultEtcDir);
  std::string line =
      std::string("lanefold ") + LanefoldVersion() + " starting: subnet " +
      Shown(env(kEnvSubnet).value_or("")) + ", source " +
      Shown(env(kEnvPrivateIp).value_or("")) + ", mtu " +
      Shown(env(kEnvRoutesMtu).value_or(kDefaultRoutesMtu)) + ", tunnels " +
      EscapeLogName(etc + "/*.*.conf") + ", probes " + ProbesShown(env) +
      ", fast withdrawal " + (env(kEnvFastWithdraw) == "1" ? "on" : "off") +
      ", route watch " + (env(kEnvRouteWatch) == "0" ? "off" : "on") +
      ", metrics " +
      (metrics && !metrics->empty() ? EscapeLogName(*metrics)
                                    : std::string("off"));
  // Only when set: the line stays as it was for a gateway without a pair.
  if (const std::optional<std::string> track = env(kEnvTrackFile);
      track && !track->empty())
    line += ", track file " + EscapeLogName(*track);
  return line;
}

std::string MissingVariableHint(const std::vector<std::string>& names) {
  std::string listed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += i + 1 == names.size() ? " and " : ", ";
    listed += names[i];
  }
  const bool one = names.size() == 1;
  return "set " + listed +
         " in the environment; the packaged service lanefold.service reads " +
         (one ? "it" : "them") +
         " from /etc/default/lanefold (lanefold@NAME.service from "
         "/etc/default/lanefold-NAME), where " +
         (one ? "it ships" : "they ship") + " commented out";
}

}  // namespace lanefold
