#include "host/settings_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "base/log_name.h"
#include "base/parse.h"
#include "base/version.h"
#include "host/env.h"
#include "host/ip_address.h"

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

// Whether `word` is a number as `ip` reads one (strtoul with base 0: decimal,
// 0x hexadecimal or 0 octal, the whole word, within 32 bits).
bool IpUnsigned(const std::string& word) {
  if (word.empty() || word[0] == '-' || word[0] == '+' ||
      std::isspace(static_cast<unsigned char>(word[0])))
    return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(word.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0' && v <= 0xFFFFFFFFull;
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

std::optional<std::string> CheckSubnet(const std::string& v) {
  const char* const name = kEnvSubnet;
  if (v.empty()) {
    return std::string(name) +
           " is empty: every ip route replace will fail; set it to the "
           "remote network as address/length, like 10.8.0.0/16";
  }
  std::optional<IpPrefix> p = ParseRoutePrefix(v);
  if (!p) {
    return Named(name, v) +
           " is not address/length (like 10.8.0.0/16): every ip route "
           "replace will fail";
  }
  if (v.find('/') == std::string::npos) {
    return Named(name, v) +
           " has no prefix length: the route goes to that one address (a "
           "host route); write the remote network as address/length, " +
           EscapeLogName(v) + "/<length>";
  }
  if (HostBitsSet(*p)) {
    return Named(name, v) +
           " has host bits set: every ip route replace will fail (Invalid "
           "prefix for given prefix length); write the network, " +
           NetworkText(*p);
  }
  return std::nullopt;
}

std::optional<std::string> CheckPrivateIp(const std::string& v) {
  const char* const name = kEnvPrivateIp;
  unsigned char buf[16];
  if (inet_pton(AF_INET, v.c_str(), buf) == 1 ||
      inet_pton(AF_INET6, v.c_str(), buf) == 1)
    return std::nullopt;
  if (v.empty()) {
    return std::string(name) +
           " is empty: every ip route replace will fail; set it to an "
           "address of this gateway, like 10.8.0.1";
  }
  const size_t slash = v.find('/');
  const std::string bare = v.substr(0, slash);
  if (slash != std::string::npos &&
      (inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
       inet_pton(AF_INET6, bare.c_str(), buf) == 1)) {
    return Named(name, v) +
           " is not an address: every ip route replace will fail (Invalid "
           "prefsrc address); write it without the prefix length, " +
           EscapeLogName(bare);
  }
  return Named(name, v) +
         " is not an IPv4 or IPv6 address: every ip route replace will fail "
         "(Invalid prefsrc address); set it to an address of this gateway, "
         "like 10.8.0.1";
}

std::optional<std::string> CheckMtu(const std::optional<std::string>& v) {
  const char* const name = kEnvRoutesMtu;
  if (!v) return std::nullopt;  // the default
  if (v->empty()) {
    return std::string(name) +
           " is empty: every ip route replace will fail on a missing mtu "
           "value; remove the line for the default " +
           kDefaultRoutesMtu + ", or give a number like 1420";
  }
  std::vector<std::string> words = Words(*v);
  if (!words.empty() && words[0] == "lock") words.erase(words.begin());
  if (words.size() == 1 && IpUnsigned(words[0])) return std::nullopt;
  return Named(name, *v) +
         " is not what ip takes after mtu (a number like 1420, or lock "
         "1420): every ip route replace will fail";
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

}  // namespace

std::vector<SettingProblem> CheckSettings(const EnvLookup& env) {
  std::vector<SettingProblem> problems;
  auto add = [&](std::optional<std::string> message, bool refuse) {
    if (message) problems.push_back({std::move(*message), refuse});
  };
  add(CheckSubnet(env(kEnvSubnet).value_or("")), false);
  add(CheckPrivateIp(env(kEnvPrivateIp).value_or("")), false);
  add(CheckFamilies(env(kEnvSubnet).value_or(""),
                    env(kEnvPrivateIp).value_or("")),
      false);
  add(CheckMtu(env(kEnvRoutesMtu)), false);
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
  add(CheckProbeTargetUsed(env), false);
  add(CheckMetricsFile(env(kEnvMetricsFile)), true);
  add(CheckProbeTarget(env), true);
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
  return line;
}

std::string MissingVariableHint(const char* name) {
  return std::string("set ") + name +
         " in the environment; the packaged service lanefold.service reads "
         "it from /etc/default/lanefold (lanefold@NAME.service from "
         "/etc/default/lanefold-NAME), where it ships commented out";
}

}  // namespace lanefold
