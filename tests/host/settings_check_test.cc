/*
 * Drives the daemon's settings checks with made-up environments and compares the exact text they
 * return and whether each problem refuses the start. A table row typically becomes a map, From
 * wraps that map as a lookup function, and CheckSettings turns the lookup into a list of problems.
 * Rows mostly start from the passing settings of Good, so a single changed variable accounts for a
 * single problem. The cadence and route group tests hand the same lookup to the matching Read
 * function, which ties what is reported to what the daemon would run with. Variable names, the
 * hint for missing variables and the start line have tests of their own. The shell, metrics file
 * and track file tests also need real files, directories and permissions on the host.
 */
#include "host/settings_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "base/scoped_fd.h"
#include "base/version.h"
#include "host/env.h"
#include "test_util.h"

namespace lanefold {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so a test decides exactly which variables exist. A name
// that is absent gives nullopt, while a name with an empty value gives an empty string; the checks
// treat the two differently for several variables.
EnvLookup From(const Env& env) {
  // The map is captured by value, so the lookup stays valid after the argument is gone. Calls such
  // as From(Good(...)) pass a temporary, which a captured reference might outlive.
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Two settings that pass, and one more variable.
Env Good(const char* name = nullptr, const char* value = nullptr) {
  // The pair has to be of one address family. A row that moves the subnet to IPv6 must change the
  // source address too, or a family mismatch is reported beside the problem under test.
  Env env = {{kEnvSubnet, "10.8.0.0/16"}, {kEnvPrivateIp, "10.8.0.1"}};
  if (name != nullptr) env[name] = value;
  return env;
}

// Guards against false alarms: a check made stricter by mistake fails here even if the tests for
// bad values still pass.
TEST(SettingsCheckTest, ValuesThatPassSayNothing) {
  const Env cases[] = {
      Good(),
      Good(kEnvSubnet, "0.0.0.0/0"),
      {{kEnvSubnet, "fd00:8::/64"}, {kEnvPrivateIp, "fd00:8::1"}},
      Good(kEnvSubnet, "10.8.0.0/32"),
      // Prefix lengths that end inside a byte.
      Good(kEnvSubnet, "172.16.0.0/12"),
      Good(kEnvSubnet, "10.8.128.0/17"),
      Good(kEnvSubnet, "192.168.4.0/22"),
      {{kEnvSubnet, "fd00:8:8000::/33"}, {kEnvPrivateIp, "fd00:8::1"}},
      Good(kEnvRoutesMtu, "1420"),
      Good(kEnvRoutesMtu, "lock 1400"),
      Good(kEnvRoutesMtu, "0x58c"),  // ip reads numbers with base 0
      Good(kEnvFastWithdraw, "1"),
      Good(kEnvFastWithdraw, "0"),
      Good(kEnvFastWithdraw, ""),  // empty: off, as documented
      Good(kEnvProbes, "native"),
      Good(kEnvProbes, "shell"),
      Good(kEnvProbes, ""),
      Good(kEnvRouteWatch, "0"),
      Good(kEnvRouteWatch, "1"),
      Good(kEnvMetricsFile, ""),
      Good(kEnvMetricsFile, "/nonexistent/dir/lanefold.prom"),  // made later
  };
  // The trace lists the whole environment, because a row has no label of its own and a failure
  // would otherwise not tell which one it came from.
  for (const Env& env : cases) {
    std::string name;
    for (const auto& [k, v] : env) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    // The streamed message is evaluated only when the expectation fails, that is when the list has
    // an element, so index 0 is not read from an empty list. The check runs a second time just to
    // fetch that text.
    EXPECT_TRUE(CheckSettings(From(env)).empty())
        << CheckSettings(From(env))[0].message;
  }
}

// Each problem names the variable, its value and what to write. A value
// that can never work refuses the start; one that may be meant is a
// warning, and the daemon runs with it as it always did.
TEST(SettingsCheckTest, EachProblemNamesTheVariableTheValueAndWhatToDo) {
  // Named values keep the rows readable: a bare true or false between two strings would not show
  // which outcome is meant.
  constexpr bool kRefuse = true, kWarn = false;
  struct Case {
    const char* name;
    const char* value;
    bool refuse;
    std::string line;
    // The source address beside the value, when not the plain IPv4 one.
    const char* privateIp = nullptr;
  } cases[] = {
      {kEnvSubnet, "10.99.0.0", kWarn,
       "WIREGUARD_SUBNET='10.99.0.0' has no prefix length: the route goes to "
       "that one address (a host route); write the remote network as "
       "address/length, 10.99.0.0/<length>"},
      {kEnvSubnet, "10.8.0.1/16", kWarn,
       "WIREGUARD_SUBNET='10.8.0.1/16' has host bits set: every ip route "
       "replace will fail (Invalid prefix for given prefix length); write the "
       "network, 10.8.0.0/16"},
      {kEnvSubnet, "fd00:8::1/64", kWarn,
       "WIREGUARD_SUBNET='fd00:8::1/64' has host bits set: every ip route "
       "replace will fail (Invalid prefix for given prefix length); write the "
       "network, fd00:8::/64",
       "fd00:8::1"},
      // Host bits inside the byte the prefix length ends in.
      {kEnvSubnet, "172.17.0.0/12", kWarn,
       "WIREGUARD_SUBNET='172.17.0.0/12' has host bits set: every ip route "
       "replace will fail (Invalid prefix for given prefix length); write the "
       "network, 172.16.0.0/12"},
      {kEnvSubnet, "10.8.129.0/17", kWarn,
       "WIREGUARD_SUBNET='10.8.129.0/17' has host bits set: every ip route "
       "replace will fail (Invalid prefix for given prefix length); write the "
       "network, 10.8.128.0/17"},
      // ip reads a leading 0 as octal: the hint says what it reads.
      {kEnvSubnet, "10.212.0.1/016", kWarn,
       "WIREGUARD_SUBNET='10.212.0.1/016' has host bits set: every ip route "
       "replace will fail (Invalid prefix for given prefix length); write the "
       "network, 10.212.0.0/14 (ip reads /016 as /14)"},
      {kEnvSubnet, "10.212.0.0/016", kWarn,
       "WIREGUARD_SUBNET='10.212.0.0/016' has a length not in decimal (ip "
       "reads /016 as /14): the route goes to 10.212.0.0/14; write the length "
       "in decimal"},
      {kEnvSubnet, "10.8.0.0/33", kRefuse,
       "WIREGUARD_SUBNET='10.8.0.0/33' is not address/length: every ip route "
       "replace would fail; write the remote network as address/length, like "
       "10.8.0.0/16; not starting"},
      {kEnvSubnet, "office", kRefuse,
       "WIREGUARD_SUBNET='office' is not address/length: every ip route "
       "replace would fail; write the remote network as address/length, like "
       "10.8.0.0/16; not starting"},
      {kEnvSubnet, "", kRefuse,
       "WIREGUARD_SUBNET is empty: every ip route replace would fail; set it "
       "to the remote network as address/length, like 10.8.0.0/16; not "
       "starting"},
      // A line feed cannot forge a line of its own.
      {kEnvSubnet, "10.8.0.0/16\n[lanefold] forged", kRefuse,
       "WIREGUARD_SUBNET='10.8.0.0/16\\x0a[lanefold] forged' is not "
       "address/length: every ip route replace would fail; write the remote "
       "network as address/length, like 10.8.0.0/16; not starting"},
      {kEnvPrivateIp, "10.8.0.1/24", kRefuse,
       "WIREGUARD_PRIVATE_IP='10.8.0.1/24' is not an address: every ip route "
       "replace would fail (Invalid prefsrc address); write it without the "
       "prefix length, 10.8.0.1; not starting"},
      {kEnvPrivateIp, "gateway", kRefuse,
       "WIREGUARD_PRIVATE_IP='gateway' is not an IPv4 or IPv6 address: every "
       "ip route replace would fail (Invalid prefsrc address); set it to an "
       "address of this gateway, like 10.8.0.1; not starting"},
      {kEnvPrivateIp, "", kRefuse,
       "WIREGUARD_PRIVATE_IP is empty: every ip route replace would fail; set "
       "it to an address of this gateway, like 10.8.0.1; not starting"},
      // The kernel takes no route with a source of the other family.
      {kEnvSubnet, "fd00:8::/64", kWarn,
       "WIREGUARD_PRIVATE_IP='10.8.0.1' is an IPv4 address and "
       "WIREGUARD_SUBNET='fd00:8::/64' an IPv6 network: every ip route "
       "replace will fail; set a source address of the subnet's family (for "
       "both families, run one instance each)"},
      {kEnvPrivateIp, "fd00:8::1", kWarn,
       "WIREGUARD_PRIVATE_IP='fd00:8::1' is an IPv6 address and "
       "WIREGUARD_SUBNET='10.8.0.0/16' an IPv4 network: every ip route "
       "replace will fail; set a source address of the subnet's family (for "
       "both families, run one instance each)"},
      {kEnvRoutesMtu, "", kRefuse,
       "WIREGUARD_ROUTES_MTU is empty: every ip route replace would fail on "
       "a missing mtu value; remove the line for the default 1200, or give a "
       "number like 1420; not starting"},
      // Words after the number may be meant: ip takes them as options.
      {kEnvRoutesMtu, "1400 bytes", kWarn,
       "WIREGUARD_ROUTES_MTU='1400 bytes' is more than an MTU: ip takes the "
       "words after the number as further route options; write a number like "
       "1420, or lock 1420, unless they are meant"},
      {kEnvRoutesMtu, "lock 1400 advmss 1360", kWarn,
       "WIREGUARD_ROUTES_MTU='lock 1400 advmss 1360' is more than an MTU: ip "
       "takes the words after the number as further route options; write a "
       "number like 1420, or lock 1420, unless they are meant"},
      {kEnvRoutesMtu, "-1", kRefuse,
       "WIREGUARD_ROUTES_MTU='-1' has no MTU from 68 to 65535: every ip route "
       "replace would fail; write a number like 1420, or lock 1420; not "
       "starting"},
      {kEnvRoutesMtu, "lock", kRefuse,
       "WIREGUARD_ROUTES_MTU='lock' has no MTU from 68 to 65535: every ip "
       "route replace would fail; write a number like 1420, or lock 1420; not "
       "starting"},
      {kEnvRoutesMtu, "4294967296", kRefuse,
       "WIREGUARD_ROUTES_MTU='4294967296' has no MTU from 68 to 65535: every "
       "ip route replace would fail; write a number like 1420, or lock 1420; "
       "not starting"},
      {kEnvRoutesMtu, "bytes 1400", kRefuse,
       "WIREGUARD_ROUTES_MTU='bytes 1400' has no MTU from 68 to 65535: every "
       "ip route replace would fail; write a number like 1420, or lock 1420; "
       "not starting"},
      {kEnvFastWithdraw, "yes", kWarn,
       "LANEFOLD_FAST_WITHDRAW='yes' is not a value it takes: 1 turns fast "
       "withdrawal on, 0 leaves it off; it stays off"},
      {kEnvProbes, "Native", kWarn,
       "LANEFOLD_PROBES='Native' is not a value it takes: native (probes "
       "in-process) or shell (the default: the shell commands); probing with "
       "the shell commands"},
      {kEnvRouteWatch, "off", kWarn,
       "LANEFOLD_ROUTE_WATCH='off' is not a value it takes: 0 turns the watch "
       "on the kernel's route off, 1 (the default) leaves it on; it stays on"},
      {kEnvMetricsFile, "lanefold.prom", kRefuse,
       "LANEFOLD_METRICS_FILE='lanefold.prom' is not an absolute path: name "
       "the file from /, like /var/lib/prometheus/node-exporter/"
       "lanefold.prom, or unset it; not starting"},
      {kEnvMetricsFile, "./x/lanefold.prom", kRefuse,
       "LANEFOLD_METRICS_FILE='./x/lanefold.prom' is not an absolute path: "
       "name the file from /, like /var/lib/prometheus/node-exporter/"
       "lanefold.prom, or unset it; not starting"},
  };
  // The same loop serves refusals and warnings; the row's flag decides which is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + testing::Bytes(c.value));
    // The row's value replaces the default, so the other setting stays one that passes and cannot
    // add a problem of its own.
    Env env = Good(c.name, c.value);
    if (c.privateIp != nullptr) env[kEnvPrivateIp] = c.privateIp;
    const std::vector<SettingProblem> p = CheckSettings(From(env));
    // Must be an ASSERT and come before the element is read: on an empty list it leaves the test
    // instead of indexing past the end. It also holds the rule that one mistake gives one message,
    // so an unreadable subnet, for example, draws no further complaint about its family.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].message, c.line);
    EXPECT_EQ(p[0].refuse, c.refuse);
  }
}

// The MTU's bounds are the kernel's, and ip's ways of writing a number.
TEST(SettingsCheckTest, TheMtuIsANumberFrom68To65535) {
  // The rows come in pairs around each bound: 68 passes and 67 does not, 65535 passes and 65536
  // does not. 0x44 is 4*16 + 4 = 68, so the lower bound also holds for a hexadecimal number. One
  // lock may stand before the number, but a second one is where the number should be, so the value
  // is refused.
  const struct {
    const char* value;
    bool refused;
  } cases[] = {
      {"68", false},        {"65535", false},
      {"lock 68", false},   {"0x44", false},
      {"67", true},         {"65536", true},
      {"0", true},          {"lock lock 1400", true},
      {"1400 1400", false},  // a word after the number: a warning
  };
  // Only refusal is compared, not the text or the number of problems, because a value such as 1400
  // 1400 may draw a warning and still let the daemon start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<SettingProblem> p =
        CheckSettings(From(Good(kEnvRoutesMtu, c.value)));
    // On an empty list any_of gives false, so a value that draws no problem counts as not refused
    // without a case of its own.
    const bool refused =
        std::any_of(p.begin(), p.end(), [](const auto& x) { return x.refuse; });
    EXPECT_EQ(refused, c.refused);
  }
}

// The shell is found as every command finds it: a bare name in the
// absolute directories of PATH, a path as it stands if the daemon may run
// it. Anything else can never run a command.
TEST(SettingsCheckTest, AShellThatNamesNoExecutableFileIsRefused) {
  // The directory supplies shells with known permissions, so most rows do not depend on what is
  // installed. The others expect /bin/sh to exist, /usr/bin/bsh not to, and no myshell in /usr/bin
  // or /bin.
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("bin").c_str(), 0755), 0);
  // The two files have the same content and differ in mode alone. With 0644 no execute bit is set
  // for anyone, so the file cannot be executed even when the tests run as root.
  dir.Write("bin/myshell", "#!/bin/sh\n", 0755);
  dir.Write("bin/plain", "#!/bin/sh\n", 0644);
  // Used as a PATH entry, as the start of full paths, and as a value itself: a directory has
  // execute bits too, so a check of permission alone would take it for a shell.
  const std::string bin = dir.File("bin");
  // An unset shell and an empty one are separate rows because they end differently: unset falls
  // back to the default, empty refuses the start. The row with /nonexistent first in PATH shows
  // that the search goes on past a directory that is missing. A value with a slash is not looked
  // up in PATH, and its message leaves out the words "in PATH".
  struct Case {
    std::optional<std::string> shell;  // nullopt: unset
    std::string path;
    std::string line;  // "" when it passes
  } cases[] = {
      {std::nullopt, "", ""},  // the default, /usr/bin/bash
      {"/bin/sh", "", ""},
      {"myshell", "/nonexistent:" + bin, ""},
      {bin + "/myshell", "", ""},
      {"myshell", "/usr/bin:/bin",
       "SHELL_CMD='myshell' names no executable file in PATH: no command can "
       "run; name a bash-compatible shell by its full path, like "
       "/usr/bin/bash; not starting"},
      // A relative PATH entry is never searched, as the runner does.
      {"myshell", "bin",
       "SHELL_CMD='myshell' names no executable file in PATH: no command can "
       "run; name a bash-compatible shell by its full path, like "
       "/usr/bin/bash; not starting"},
      {bin + "/plain", "",
       "SHELL_CMD='" + bin +
           "/plain' names no executable file: no command can run; name a "
           "bash-compatible shell by its full path, like /usr/bin/bash; not "
           "starting"},
      {bin, "",
       "SHELL_CMD='" + bin +
           "' names no executable file: no command can run; name a "
           "bash-compatible shell by its full path, like /usr/bin/bash; not "
           "starting"},
      {"/usr/bin/bsh", "",
       "SHELL_CMD='/usr/bin/bsh' names no executable file: no command can "
       "run; name a bash-compatible shell by its full path, like "
       "/usr/bin/bash; not starting"},
      {"", "",
       "SHELL_CMD is empty: no command can run; remove the line for the "
       "default /usr/bin/bash, or name a bash-compatible shell; not "
       "starting"},
  };
  // PATH is part of the trace because the same shell name, myshell, passes with one PATH and is
  // refused with another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)") + " PATH=" + c.path);
    Env env = Good();
    // Testing the optional and not the string is what lets the empty value through; a test for
    // emptiness would turn that row into the unset one.
    if (c.shell) env[kEnvShellCmd] = *c.shell;
    // An empty path in the row leaves PATH out of the environment altogether, so those rows check
    // values that have to be judged without any PATH.
    if (!c.path.empty()) env["PATH"] = c.path;
    const std::vector<SettingProblem> p = CheckSettings(From(env));
    // An empty line stands for a row that passes. The loop moves on here, because the checks below
    // read the first problem and there is none.
    if (c.line.empty()) {
      EXPECT_TRUE(p.empty()) << p[0].message;
      continue;
    }
    // Stops the test when the count is wrong, so the reads of the first problem below have an
    // element to look at. Unlike the earlier table this one needs no flag, since each problem
    // expected here is a refusal.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].message, c.line);
    EXPECT_TRUE(p[0].refuse);
  }
}

// A variable of either family that lanefold does not read is most likely a
// misspelt one: said once, with the nearest name it reads.
TEST(SettingsCheckTest, UnknownVariablesAreSaidWithTheNearestName) {
  // The part common to the five messages. It starts with a space so that the name can be put
  // directly in front of it, and ends where the suggested name follows.
  const std::string tail =
      " is not a variable lanefold reads, and is "
      "ignored; the nearest it reads is ";
  // Names that should be reported are mixed with ones that should be passed over, so the result
  // also shows what is left alone: PATH and SHELL_COMMAND are in neither family, and the
  // lower-case name shows that the prefix is matched with regard to case. LANEFOLD_METRICS is five
  // characters short of LANEFOLD_METRICS_FILE and still gets it as the suggestion.
  const std::vector<std::string> names = {
      "PATH",
      "LANEFOLD_PROBE",
      "WIREGUARD_SUBNET",
      "LANEFOLD_FAST_WITHDRAWAL",
      "WIREGUARD_ROUTE_MTU",
      "lanefold_probes",  // another family: not lanefold's
      "LANEFOLD_METRICS",
      "WIREGUARD_PRIVATE_IP",
      "LANEFOLD_PROBES\n[lanefold] forged",
      "SHELL_COMMAND",
  };
  std::vector<std::string> got;
  // The messages are gathered first and compared as a whole afterwards, so an extra, missing or
  // misplaced one shows up in a single comparison.
  for (const SettingProblem& p : CheckVariableNames(names)) {
    // A stray name must not stop the daemon: these are warnings, whatever the name looks like.
    EXPECT_FALSE(p.refuse);
    got.push_back(p.message);
  }
  // The expected order is the order of the input. The name with a line feed comes back with \x0a
  // written out, so a name, like a value, cannot start a new line in the log.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "LANEFOLD_PROBE" + tail + "LANEFOLD_PROBES",
          "LANEFOLD_FAST_WITHDRAWAL" + tail + "LANEFOLD_FAST_WITHDRAW",
          "WIREGUARD_ROUTE_MTU" + tail + "WIREGUARD_ROUTES_MTU",
          "LANEFOLD_METRICS" + tail + "LANEFOLD_METRICS_FILE",
          "LANEFOLD_PROBES\\x0a[lanefold] forged" + tail + "LANEFOLD_PROBES",
      }));
  // Every name lanefold reads passes.
  std::vector<std::string> known(std::begin(kKnownVariables),
                                 std::end(kKnownVariables));
  // Run on the table itself, so a variable added to kKnownVariables is covered here without a
  // change to this test.
  EXPECT_TRUE(CheckVariableNames(known).empty());
}

// Every missing required variable is named in the one hint.
TEST(SettingsCheckTest, TheMissingVariableHintNamesEachMissingOne) {
  // With a single name the sentence is in the singular: "reads it from" and "it ships commented
  // out".
  EXPECT_EQ(MissingVariableHint({"WIREGUARD_SUBNET"}),
            "set WIREGUARD_SUBNET in the environment; the packaged service "
            "lanefold.service reads it from /etc/default/lanefold "
            "(lanefold@NAME.service from /etc/default/lanefold-NAME), where "
            "it ships commented out");
  // With two names they are joined by "and", and both later parts of the sentence change with
  // them: "reads them from" and "they ship commented out".
  EXPECT_EQ(MissingVariableHint({"WIREGUARD_SUBNET", "WIREGUARD_PRIVATE_IP"}),
            "set WIREGUARD_SUBNET and WIREGUARD_PRIVATE_IP in the "
            "environment; the packaged service lanefold.service reads them "
            "from /etc/default/lanefold (lanefold@NAME.service from "
            "/etc/default/lanefold-NAME), where they ship commented out");
}

// The probe target must be an address where it is used: by native probes
// alone.
TEST(SettingsCheckTest, AProbeTargetIsAnAddressForNativeProbes) {
  // Follows the quoted value in the refusals. It begins with a space because the rows end their
  // own part at the closing quote.
  const std::string bad =
      " is not an IPv4 or IPv6 address: set the address of a host the peers "
      "answer for through every tunnel, like 10.8.0.1, or unset it; not "
      "starting";
  const std::string unused =
      " is used by native probes only (LANEFOLD_PROBES=native); the shell "
      "probes ignore it";
  struct Case {
    const char* probes;  // nullptr: unset
    const char* target;
    std::vector<std::pair<std::string, bool>> want;  // line, refused
  } cases[] = {
      {"native", "10.8.0.1", {}},
      {"native", "fd00:8::1", {}},
      {"native", "", {}},
      {nullptr, "", {}},
      {"native",
       "gw.example",
       {{"LANEFOLD_PROBE_TARGET='gw.example'" + bad, true}}},
      {"native",
       "10.8.0.1/32",
       {{"LANEFOLD_PROBE_TARGET='10.8.0.1/32'" + bad, true}}},
      {"native",
       "10.8.0.1\n[lanefold] forged",
       {{"LANEFOLD_PROBE_TARGET='10.8.0.1\\x0a[lanefold] forged'" + bad,
         true}}},
      {"shell",
       "10.8.0.1",
       {{"LANEFOLD_PROBE_TARGET='10.8.0.1'" + unused, false}}},
      // Without native probes the value is ignored, as the warning says,
      // whatever it holds: never refused.
      {nullptr, "x", {{"LANEFOLD_PROBE_TARGET='x'" + unused, false}}},
      {"shell",
       "gw.example",
       {{"LANEFOLD_PROBE_TARGET='gw.example'" + unused, false}}},
  };
  // The mode is part of the trace because gw.example appears twice, refused with native probes and
  // merely warned about with the shell ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.probes ? c.probes : "(unset)") + " " +
                 testing::Bytes(c.target));
    Env env = Good(kEnvProbeTarget, c.target);
    // A null mode leaves the variable out, which is how the rows reach the default. The default is
    // the shell probes, so a target set there draws the warning.
    if (c.probes != nullptr) env[kEnvProbes] = c.probes;
    const std::vector<SettingProblem> p = CheckSettings(From(env));
    // The counts must agree before the loop, which walks both lists with one index. For an
    // accepted row both are empty and the loop does not run.
    ASSERT_EQ(p.size(), c.want.size());
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].message, c.want[i].first);
      EXPECT_EQ(p[i].refuse, c.want[i].second);
    }
  }
}

// Only the metrics file is refused: the writer would rename its file over
// whatever is there, /dev/null included.
TEST(SettingsCheckTest, AMetricsFileThatIsNoRegularFileIsRefused) {
  // One entry of each kind is made in the directory, so the refusals can be told apart by the kind
  // they name. /dev/null serves as the character device because making one would take privileges.
  testing::TempDir dir;
  dir.Write("lanefold.prom", "");
  // Nothing holds the other end of this FIFO. A plain blocking open of it for reading or writing
  // would wait, so a check that opened the path to learn its kind could hang the test here.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("dir").c_str(), 0755), 0);
  // The descriptor is needed just to bind the socket to a path. The entry that bind creates in the
  // directory is what the check looks at, and it would stay there even after the descriptor is
  // closed.
  ScopedFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path has to fit sun_path, which is 108 bytes on Linux with the terminating zero. A longer
  // one would be cut by snprintf and the socket made under another name, so the temporary
  // directory must not lie too deep.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.File("sock").c_str());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  // The link points at a regular file that exists, so the row for it is accepted whether the link
  // is followed or not, provided links themselves are not refused.
  ASSERT_EQ(
      symlink(dir.File("lanefold.prom").c_str(), dir.File("link.prom").c_str()),
      0);
  // The kind is written with its article, because it goes into the message as it stands: "is a
  // FIFO, not a regular file". A directory is refused with and without a slash at the end, and in
  // both cases the message repeats the path as given. A path where nothing exists yet passes,
  // since there is nothing to replace.
  struct Case {
    std::string path;
    const char* kind;  // nullptr: accepted
  } cases[] = {
      {"/dev/null", "a character device"},
      {dir.File("fifo"), "a FIFO"},
      {dir.File("dir"), "a directory"},
      {dir.File("sock"), "a socket"},
      {dir.File("dir") + "/", "a directory"},
      {dir.File("lanefold.prom"), nullptr},
      {dir.File("link.prom"), nullptr},  // the link is replaced, not its file
      {dir.File("new.prom"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The pointer from c_str is good for long enough: Good copies the text into its map, and From
    // copies the map.
    const std::vector<SettingProblem> p =
        CheckSettings(From(Good(kEnvMetricsFile, c.path.c_str())));
    if (c.kind == nullptr) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].refuse);
    // The message is built from the row's path because the temporary directory's name is not known
    // beforehand.
    EXPECT_EQ(p[0].message,
              "LANEFOLD_METRICS_FILE='" + c.path + "' is " + c.kind +
                  ", not a regular file: the metrics file is replaced at "
                  "every cycle; name a file of its own, like "
                  "/var/lib/prometheus/node-exporter/lanefold.prom, or unset "
                  "it; not starting");
  }
}

// The track file is replaced by a rename in its directory at every change:
// a path that can never take it stops the start; a file of its own, or
// none yet in a writable directory, passes.
TEST(SettingsCheckTest, TrackFileMustBeReplaceable) {
  // Sets up a file that may be replaced, two entries of the wrong kind, and a regular file that
  // later stands where a directory is needed. The name none is not created, which gives the row
  // for a missing directory.
  testing::TempDir dir;
  dir.Write("track", "0\n");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("dir").c_str(), 0755), 0);
  dir.Write("file", "");
  // The advice at the end of the refusals. Some messages put "make the directory, or " in front of
  // it, so it starts with a lower-case verb and no space.
  const std::string tail =
      "name a file of its own, like /run/lanefold/track, or unset it; not "
      "starting";
  // The rows follow the path from its form to its parent directory and then to the entry itself.
  // In none/track and file/track the message names the parent as well as the path, because the
  // parent is what has to be mended. A slash at the end is judged by its form and has a message of
  // its own, while the same directory without the slash is reported as not a regular file.
  struct Case {
    std::string path;
    std::string line;  // empty: accepted
  } cases[] = {
      {"", ""},
      {dir.File("track"), ""},
      {dir.File("new"), ""},
      {"track",
       "LANEFOLD_TRACK_FILE='track' is not an absolute path: "
       "keepalived reads it by its full path; " +
           tail},
      {dir.File("dir") + "/", "LANEFOLD_TRACK_FILE='" + dir.File("dir") +
                                  "/' names a directory, not a file; " + tail},
      {dir.File("none/track"),
       "LANEFOLD_TRACK_FILE='" + dir.File("none/track") +
           "': " + dir.File("none") +
           " does not exist, and the file is made in it; make the "
           "directory, or " +
           tail},
      {dir.File("file/track"),
       "LANEFOLD_TRACK_FILE='" + dir.File("file/track") +
           "': " + dir.File("file") +
           " is not a directory, and the file is made in it; make the "
           "directory, or " +
           tail},
      {dir.File("fifo"), "LANEFOLD_TRACK_FILE='" + dir.File("fifo") +
                             "' is not a regular file: the track file is "
                             "replaced at every change; " +
                             tail},
      {dir.File("dir"), "LANEFOLD_TRACK_FILE='" + dir.File("dir") +
                            "' is not a regular file: the track file is "
                            "replaced at every change; " +
                            tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<SettingProblem> p =
        CheckSettings(From(Good(kEnvTrackFile, c.path.c_str())));
    if (c.line.empty()) {
      // The message is streamed only on failure, when the list has an element to read.
      EXPECT_TRUE(p.empty()) << p[0].message;
      continue;
    }
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].refuse);
    EXPECT_EQ(p[0].message, c.line);
  }
  // A directory the daemon cannot write in; root writes anywhere.
  if (geteuid() != 0) {
    // Mode 0555 keeps reading and searching allowed and takes away writing alone, so the directory
    // can still be looked into and the refusal must come from the missing write permission. The
    // track file in it does not exist, which leaves the parent to decide.
    ASSERT_EQ(chmod(dir.File("dir").c_str(), 0555), 0);
    const std::vector<SettingProblem> p =
        CheckSettings(From(Good(kEnvTrackFile, dir.File("dir/track").c_str())));
    // Asserted before the message is read, since a check that missed the permission would return
    // an empty list.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].message, "LANEFOLD_TRACK_FILE='" + dir.File("dir/track") +
                                "': " + dir.File("dir") +
                                " is not writable for the daemon, and the "
                                "file is replaced in it at every change; " +
                                tail);
  }
}

// A bad setting does not end the checks: the subnet and source address here are refusals, and the
// problems after them are still reported. The operator then sees them together and need not
// restart once for each.
TEST(SettingsCheckTest, EveryProblemIsSaidInAFixedOrder) {
  // The values are all non-empty on purpose: the message for an empty subnet, address or MTU has
  // no equals sign after the name. The probe mode b is not one it takes, so the shell probes apply
  // and the interval d is reported as ignored. Neither address can be read, so no family mismatch
  // is added to the eight problems.
  Env env = {{kEnvSubnet, "x"},          {kEnvPrivateIp, "y"},
             {kEnvRoutesMtu, "z"},       {kEnvFastWithdraw, "a"},
             {kEnvProbes, "b"},          {kEnvRouteWatch, "c"},
             {kEnvProbeIntervalMs, "d"}, {kEnvMetricsFile, "/dev/null"}};
  std::vector<std::string> starts;
  // Cutting at the first equals sign leaves the variable's name, as the messages here begin with
  // NAME='value'. The test then depends on the order alone and not on the wording.
  for (const SettingProblem& p : CheckSettings(From(env)))
    starts.push_back(p.message.substr(0, p.message.find('=')));
  // The order is fixed by the checks and not by the names: sorted by name, the LANEFOLD variables
  // would come before the WIREGUARD ones.
  EXPECT_EQ(starts, (std::vector<std::string>{
                        kEnvSubnet, kEnvPrivateIp, kEnvRoutesMtu,
                        kEnvFastWithdraw, kEnvProbes, kEnvRouteWatch,
                        kEnvProbeIntervalMs, kEnvMetricsFile}));
}

// The cadence is refused when native probes would run with a value that
// makes no sense, and only said to be ignored with the shell probes.
TEST(SettingsCheckTest, CadenceIsCheckedWhereNativeProbesUseIt) {
  // The accepted rows hold both ends of each range, 10 and 60000 for the interval and 1 and 100
  // for the count. 18446744073709551717 is 2^64 + 101, so a parser that wrapped at 64 bits would
  // read 101 and accept it. An empty interval is refused with native probes, unlike an empty probe
  // mode or target. In the results an interval of 0 means that nothing is read, which works as a
  // mark because 0 is out of range.
  struct Case {
    const char* probes;  // nullptr: unset
    const char* interval;
    const char* down;
    std::string line;  // empty: nothing said
    bool refuse;
    // What the daemon runs with when it starts: interval, down count (0:
    // unset).
    int64_t interval_ms, down_after;
  } cases[] = {
      {"native", nullptr, nullptr, "", false, kDefaultProbeIntervalMs, 0},
      {"native", "100", "3", "", false, 100, 3},
      {"native", "10", "1", "", false, 10, 1},
      {"native", "60000", "100", "", false, 60000, 100},
      {"native", "9", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='9' is not a whole number from 10 to 60000 "
       "(milliseconds between a tunnel's echoes); not starting",
       true, 0, 0},
      {"native", "0", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='0' is not a whole number from 10 to 60000 "
       "(milliseconds between a tunnel's echoes); not starting",
       true, 0, 0},
      {"native", "100ms", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='100ms' is not a whole number from 10 to "
       "60000 (milliseconds between a tunnel's echoes); not starting",
       true, 0, 0},
      {"native", "", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='' is not a whole number from 10 to 60000 "
       "(milliseconds between a tunnel's echoes); not starting",
       true, 0, 0},
      {"native", "-100", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='-100' is not a whole number from 10 to "
       "60000 (milliseconds between a tunnel's echoes); not starting",
       true, 0, 0},
      {"native", "18446744073709551717", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='18446744073709551717' is not a whole "
       "number from 10 to 60000 (milliseconds between a tunnel's echoes); not "
       "starting",
       true, 0, 0},
      {"native", "100", "0",
       "LANEFOLD_DOWN_AFTER='0' is not a whole number from 1 to 100 (missed "
       "echoes in a row that take a tunnel down); not starting",
       true, 0, 0},
      {"native", nullptr, "101",
       "LANEFOLD_DOWN_AFTER='101' is not a whole number from 1 to 100 (missed "
       "echoes in a row that take a tunnel down); not starting",
       true, 0, 0},
      {nullptr, "100", nullptr,
       "LANEFOLD_PROBE_INTERVAL_MS='100' is for native probes "
       "(LANEFOLD_PROBES=native); the shell probes keep their cycle and "
       "ignore it",
       false, 100, 0},
      {"shell", nullptr, "x",
       "LANEFOLD_DOWN_AFTER='x' is for native probes (LANEFOLD_PROBES=native); "
       "the shell probes keep their cycle and ignore it",
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval ? c.interval : "-") + " " +
                 (c.down ? c.down : "-"));
    Env env = Good();
    // Null leaves a variable unset, which differs from the row with an empty interval: unset takes
    // the default and empty is refused.
    if (c.probes != nullptr) env[kEnvProbes] = c.probes;
    if (c.interval != nullptr) env[kEnvProbeIntervalMs] = c.interval;
    if (c.down != nullptr) env[kEnvDownAfter] = c.down;
    const std::vector<SettingProblem> p = CheckSettings(From(env));
    // The branch ends without leaving the loop, because the reader below has to be checked for the
    // silent rows too.
    if (c.line.empty()) {
      EXPECT_TRUE(p.empty());
    } else {
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].message, c.line);
      EXPECT_EQ(p[0].refuse, c.refuse);
    }
    // The reader gets the same environment as the checks, so the two cannot drift apart on what is
    // valid. It does not look at the probe mode: with the mode unset, 100 is reported as ignored
    // and still read as 100, and with shell probes a count of x gives nothing although the start
    // is not refused.
    const std::optional<CadenceSettings> got = ReadCadenceSettings(From(env));
    if (c.interval_ms == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    // The optional must hold a value before it is dereferenced below, hence an ASSERT.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->intervalMs, c.interval_ms);
    // An unset count reads back as 0 here. That cannot hide a real value, since a count has to be
    // from 1 to 100.
    EXPECT_EQ(got->downAfter.value_or(0), c.down_after);
  }
}

// The route groups: multipath (or unset, or empty) and resilient start,
// any other value refuses the start; the buckets and idle timer are bounded
// with resilient groups and said to be ignored without them; what is read
// is what the route is built with.
TEST(SettingsCheckTest, RouteGroupsAreCheckedWhereTheRouteUsesThem) {
  // The mode is compared whole and with regard to case, so Resilient and a name with a blank after
  // it are refused; a misspelt probe mode, by contrast, is a warning and falls back to the
  // default. An empty mode counts as multipath, but an empty bucket number is refused with
  // resilient groups. With multipath a given number is not used at all: 256 buckets read back as
  // the default 128, and an idle timer of 0, out of range, is ignored and reads back as 120.
  struct Case {
    const char* groups;  // nullptr: unset
    const char* buckets;
    const char* idle;
    std::string line;  // empty: nothing said
    bool refuse;
    // What the daemon runs with: resilient, buckets, idle timer; buckets 0
    // for nothing read.
    bool resilient;
    // Zero buckets marks a row where nothing is read. It cannot be mistaken for a setting, since
    // the range starts at 1, and in this table it goes with the refused rows.
    uint32_t want_buckets, want_idle;
  } cases[] = {
      {nullptr, nullptr, nullptr, "", false, false, 128, 120},
      {"", nullptr, nullptr, "", false, false, 128, 120},
      {"multipath", nullptr, nullptr, "", false, false, 128, 120},
      {"resilient", nullptr, nullptr, "", false, true, 128, 120},
      {"resilient", "1", "1", "", false, true, 1, 1},
      {"resilient", "65535", "42949671", "", false, true, 65535, 42949671},
      {"Resilient", nullptr, nullptr,
       "LANEFOLD_ROUTE_GROUPS='Resilient' is not a value it takes: resilient "
       "(the route through a resilient nexthop group, whose flows keep their "
       "tunnel) or multipath (the default: a multipath route); not starting",
       true, false, 0, 0},
      {"resilient ", nullptr, nullptr,
       "LANEFOLD_ROUTE_GROUPS='resilient ' is not a value it takes: resilient "
       "(the route through a resilient nexthop group, whose flows keep their "
       "tunnel) or multipath (the default: a multipath route); not starting",
       true, false, 0, 0},
      {"resilient", "0", nullptr,
       "LANEFOLD_RESILIENT_BUCKETS='0' is not a whole number from 1 to 65535 "
       "(the resilient group's buckets); not starting",
       true, false, 0, 0},
      {"resilient", "65536", nullptr,
       "LANEFOLD_RESILIENT_BUCKETS='65536' is not a whole number from 1 to "
       "65535 (the resilient group's buckets); not starting",
       true, false, 0, 0},
      {"resilient", nullptr, "0",
       "LANEFOLD_RESILIENT_IDLE_TIMER='0' is not a whole number from 1 to "
       "42949671 (seconds without a packet before a bucket may move to "
       "another tunnel); not starting",
       true, false, 0, 0},
      {"resilient", nullptr, "2m",
       "LANEFOLD_RESILIENT_IDLE_TIMER='2m' is not a whole number from 1 to "
       "42949671 (seconds without a packet before a bucket may move to "
       "another tunnel); not starting",
       true, false, 0, 0},
      {"resilient", "", nullptr,
       "LANEFOLD_RESILIENT_BUCKETS='' is not a whole number from 1 to 65535 "
       "(the resilient group's buckets); not starting",
       true, false, 0, 0},
      {"multipath", "256", nullptr,
       "LANEFOLD_RESILIENT_BUCKETS='256' is for resilient route groups "
       "(LANEFOLD_ROUTE_GROUPS=resilient); the route ignores it",
       false, false, 128, 120},
      {nullptr, nullptr, "0",
       "LANEFOLD_RESILIENT_IDLE_TIMER='0' is for resilient route groups "
       "(LANEFOLD_ROUTE_GROUPS=resilient); the route ignores it",
       false, false, 128, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.groups ? c.groups : "-") + " " +
                 (c.buckets ? c.buckets : "-") + " " + (c.idle ? c.idle : "-"));
    Env env = Good();
    // Each variable is set only when the row gives it, so the defaults of 128 buckets and 120
    // seconds come from the reader and not from this test.
    if (c.groups != nullptr) env[kEnvRouteGroups] = c.groups;
    if (c.buckets != nullptr) env[kEnvResilientBuckets] = c.buckets;
    if (c.idle != nullptr) env[kEnvResilientIdleTimer] = c.idle;
    const std::vector<SettingProblem> p = CheckSettings(From(env));
    if (c.line.empty()) {
      EXPECT_TRUE(p.empty());
    } else {
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].message, c.line);
      EXPECT_EQ(p[0].refuse, c.refuse);
    }
    // Unlike the cadence reader, this one takes the mode into account: without resilient groups it
    // returns the defaults whatever the other two variables hold. The warning that the route
    // ignores them is true only as long as that stays so.
    const std::optional<RouteGroupSettings> got =
        ReadRouteGroupSettings(From(env));
    // Nothing may be read from settings that refuse the start, so a caller cannot build a route
    // from half of them.
    if (c.want_buckets == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->resilient, c.resilient);
    EXPECT_EQ(got->buckets, c.want_buckets);
    EXPECT_EQ(got->idleTimer, c.want_idle);
  }
}

// The start line must show what the daemon runs with and not what was typed: in the row with
// Native, yes and no it says shell, off and on, the values in force.
TEST(SettingsCheckTest, StartLineShowsTheSettingsInForce) {
  // The version is taken from LanefoldVersion, so a new version does not break the rows, which
  // hold just the part that follows.
  const std::string head =
      std::string("lanefold ") + LanefoldVersion() + " starting: ";
  // An empty subnet or MTU is shown as '' so that it cannot be overlooked, and the escape
  // character in the directory is written out as \x1b, so the line cannot send a control sequence
  // to a terminal. The cadence appears with native probes when at least one of its variables is
  // set, and the other is filled in: an interval of 100 gives "down after 1", a count of 3 gives
  // "every 1000 ms". With the shell probes it is left out even if an interval is set.
  struct Case {
    Env env;
    std::string line;
  } cases[] = {
      {Good(),
       "subnet 10.8.0.0/16, source 10.8.0.1, mtu 1200, tunnels "
       "/etc/wireguard/*.*.conf, probes shell, fast withdrawal off, route "
       "watch on, metrics off"},
      {{{kEnvSubnet, ""},
        {kEnvPrivateIp, "fd00::1"},
        {kEnvRoutesMtu, ""},
        {kEnvEtcDir, "/srv/wg\x1b[2J"},
        {kEnvProbes, "native"},
        {kEnvFastWithdraw, "1"},
        {kEnvRouteWatch, "0"},
        {kEnvMetricsFile, "/var/lib/x/lanefold.prom"}},
       "subnet '', source fd00::1, mtu '', tunnels /srv/wg\\x1b[2J/*.*.conf, "
       "probes native, fast withdrawal on, route watch off, metrics "
       "/var/lib/x/lanefold.prom"},
      {{{kEnvSubnet, "10.8.0.0/16"},
        {kEnvPrivateIp, "10.8.0.1"},
        {kEnvProbes, "native"},
        {kEnvProbeIntervalMs, "100"}},
       "subnet 10.8.0.0/16, source 10.8.0.1, mtu 1200, tunnels "
       "/etc/wireguard/*.*.conf, probes native every 100 ms, down after 1, "
       "fast withdrawal off, route watch on, metrics off"},
      {{{kEnvSubnet, "10.8.0.0/16"},
        {kEnvPrivateIp, "10.8.0.1"},
        {kEnvProbes, "native"},
        {kEnvDownAfter, "3"}},
       "subnet 10.8.0.0/16, source 10.8.0.1, mtu 1200, tunnels "
       "/etc/wireguard/*.*.conf, probes native every 1000 ms, down after 3, "
       "fast withdrawal off, route watch on, metrics off"},
      // What the daemon does with values it does not take.
      {{{kEnvSubnet, "10.8.0.0/16"},
        {kEnvPrivateIp, "10.8.0.1"},
        {kEnvProbes, "Native"},
        {kEnvFastWithdraw, "yes"},
        {kEnvRouteWatch, "no"},
        {kEnvProbeIntervalMs, "100"},
        {kEnvMetricsFile, ""}},
       "subnet 10.8.0.0/16, source 10.8.0.1, mtu 1200, tunnels "
       "/etc/wireguard/*.*.conf, probes shell, fast withdrawal off, route "
       "watch on, metrics off"},
      // The track file only when set: the line is as before without it.
      {Good(kEnvTrackFile, "/run/lanefold/track"),
       "subnet 10.8.0.0/16, source 10.8.0.1, mtu 1200, tunnels "
       "/etc/wireguard/*.*.conf, probes shell, fast withdrawal off, route "
       "watch on, metrics off, track file /run/lanefold/track"},
      {Good(kEnvTrackFile, ""),
       "subnet 10.8.0.0/16, source 10.8.0.1, mtu 1200, tunnels "
       "/etc/wireguard/*.*.conf, probes shell, fast withdrawal off, route "
       "watch on, metrics off"},
  };
  // A mismatch does not end the loop, so one run shows all the rows that differ; the printed lines
  // are enough to tell them apart without a trace.
  for (const Case& c : cases) {
    EXPECT_EQ(StartLine(From(c.env)), head + c.line);
  }
}

}  // namespace
}  // namespace lanefold
