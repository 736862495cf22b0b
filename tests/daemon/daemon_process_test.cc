// Process-level tests: the built daemon against fake shells and fake host
// tools. They wait on the daemon's real one-second cycles, always polling
// with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "host/settings_check.h"
#include "test_util.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using testing::CountOf;
using testing::Launch;
using testing::NotifyListener;
using testing::PollUntil;
using testing::SmallPipe;
using testing::TempDir;
using testing::WithoutFiller;

// The built daemon with its output in the file daemon.out of `dir`; a
// start that failed is a test failure.
class Daemon : public testing::DaemonProcess {
 public:
  Daemon(const TempDir& dir, const std::map<std::string, std::string>& env,
         const Launch& launch = {})
      : DaemonProcess(dir.File("daemon.out"), env, launch) {
    EXPECT_EQ(error(), "");
  }
};

// The start line's text up to the settings.
std::string StartPrefix() {
  return std::string("lanefold ") + LanefoldVersion() + " starting: ";
}

// The message parts of the daemon's log lines; every line must be one. The
// start line is left out: the tests of what follows a start read what
// follows it (ProcessSettingsTest checks the start line itself).
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> msgs = testing::LogMessages(output);
  auto start = std::find_if(msgs.begin(), msgs.end(), [](const auto& m) {
    return m.rfind(StartPrefix(), 0) == 0;
  });
  if (start != msgs.end()) msgs.erase(start);
  return msgs;
}

// Whether a message other than the start line holds `text`.
bool Said(const std::string& output, const std::string& text) {
  const std::vector<std::string> msgs = Messages(output);
  return std::any_of(msgs.begin(), msgs.end(), [&](const auto& m) {
    return m.find(text) != std::string::npos;
  });
}

TEST(ProcessStartupTest, MissingRequiredVariable) {
  TempDir dir;
  dir.Write("sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0755);
  dir.Write("wg.a.conf", "");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> missing;
  } cases[] = {
      // Both named in one start, the first first.
      {{}, {"WIREGUARD_SUBNET", "WIREGUARD_PRIVATE_IP"}},
      {{{"WIREGUARD_PRIVATE_IP", "10.8.0.1"}}, {"WIREGUARD_SUBNET"}},
      {{{"WIREGUARD_SUBNET", ""}}, {"WIREGUARD_PRIVATE_IP"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.missing[0]);
    c.env["SHELL_CMD"] = dir.File("sh");
    c.env["WIREGUARD_ETC_DIR"] = dir.path();
    Daemon d(dir, c.env);
    EXPECT_EQ(d.WaitExit(10), 1);
    // The missing-variable lines, then where the packaged service reads the
    // variables.
    std::vector<std::string> want;
    for (const std::string& name : c.missing)
      want.push_back("Mising environment variable '" + name + "'");
    want.push_back(MissingVariableHint(c.missing));
    EXPECT_EQ(Messages(d.Output()), want);
    EXPECT_FALSE(std::filesystem::exists(dir.File("ran")));
  }
}

TEST(ProcessStartupTest, MissingVariableWithAClosedStdoutStillExitsOne) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);  // nobody reads: the log write fails with EPIPE
  Daemon d(dir, {}, Launch{.out_fd = fds[1]});
  close(fds[1]);
  EXPECT_EQ(d.WaitExit(10), 1);  // not ended by SIGPIPE (128 + 13)
}

// A start that failed is said, and waiting for that process reaps no other
// child of the test (waiting for pid -1 would take any).
TEST(ProcessStartupTest, AFailedStartIsSaidAndReapsNoOtherChild) {
  TempDir dir;
  testing::DaemonProcess other(dir.File("other.out"), {},
                               Launch{.binary = "/bin/true"});
  ASSERT_EQ(other.error(), "");
  testing::DaemonProcess failed(dir.File("failed.out"), {},
                                Launch{.binary = dir.File("missing")});
  EXPECT_EQ(failed.error(), "cannot start " + dir.File("missing") +
                                ": No such file or directory");
  EXPECT_EQ(failed.WaitExit(1), -1);
  EXPECT_EQ(other.WaitExit(10), 0);
}

// What the start says of the subnet of BlockingStartupEnv, a warning.
const char kHostRouteSubnet[] =
    "WIREGUARD_SUBNET='10.99.0.0' has no prefix length: the route goes to "
    "that one address (a host route); write the remote network as "
    "address/length, 10.99.0.0/<length>";

// A fake shell whose start-up pass command blocks until the test releases it.
std::map<std::string, std::string> BlockingStartupEnv(const TempDir& dir) {
  dir.Write("sh",
            "#!/bin/sh\n"
            "d=\"$(dirname \"$0\")\"\n"
            "echo \"$2\" >> \"$d/commands\"\n"
            "case \"$2\" in echo*) touch \"$d/started\"; "
            "while [ ! -e \"$d/go\" ]; do sleep 0.02; done;; esac\n"
            "exit 1\n",
            0755);
  mkdir(dir.File("etc").c_str(), 0755);
  dir.Write("etc/wg.a.conf", "");
  return {{"WIREGUARD_SUBNET", "10.99.0.0"},
          {"WIREGUARD_PRIVATE_IP", "10.8.0.1"},
          {"WIREGUARD_ETC_DIR", dir.File("etc")},
          {"SHELL_CMD", dir.File("sh")},
          {"PATH", "/usr/bin:/bin"}};
}

// Waits until the blocking start-up pass command has started, then stops
// the daemon with `sig` and waits until it says so. The pass goes on
// blocking until the test writes the file go.
bool StopDuringTheStartupPass(const TempDir& dir, Daemon& d, int sig) {
  if (!PollUntil([&] { return std::filesystem::exists(dir.File("started")); },
                 10))
    return false;
  d.Signal(sig);
  return d.WaitForOutput("Stopping process", 10);
}

TEST(ProcessSignalsTest, InterruptDuringStartupPass) {
  TempDir dir;
  Daemon d(dir, BlockingStartupEnv(dir));
  ASSERT_TRUE(StopDuringTheStartupPass(dir, d, SIGINT)) << d.Output();
  dir.Write("go", "");
  EXPECT_EQ(d.WaitExit(10), 0);
  std::vector<std::string> msgs = Messages(d.Output());
  ASSERT_EQ(msgs.size(), 5u) << d.Output();
  EXPECT_EQ(msgs[0], kHostRouteSubnet);  // said, and the start goes on
  EXPECT_EQ(msgs[1], "Received interrupt");
  EXPECT_EQ(msgs[2], "Stopping process");
  EXPECT_EQ(msgs[3], "ERR exit status 1: ");  // the pass completes
  EXPECT_EQ(msgs[4], "Running DONE");
  // No loop cycle ran: only the start-up pass command.
  EXPECT_EQ(dir.Read("commands"),
            "echo /opt/tandrel/bin/wg-quick-up-reload wg.a\n");
}

TEST(ProcessSignalsTest, SecondSignalDuringTheStopIsAbsorbed) {
  TempDir dir;
  Daemon d(dir, BlockingStartupEnv(dir));
  ASSERT_TRUE(StopDuringTheStartupPass(dir, d, SIGTERM)) << d.Output();
  d.Signal(SIGTERM);
  d.Signal(SIGINT);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(1), -1);  // still waiting for the worker
  dir.Write("go", "");
  EXPECT_EQ(d.WaitExit(10), 0);
  const std::string out = d.Output();
  EXPECT_EQ(CountOf(out, "Received "), 1) << out;
  EXPECT_EQ(CountOf(out, "Received terminated"), 1);
  EXPECT_EQ(CountOf(out, "Running DONE"), 1);
}

TEST(ProcessDescriptorsTest, CommandsSeeNoDescriptorOfTheDaemon) {
  TempDir dir;
  mkdir(dir.File("etc").c_str(), 0755);
  dir.Write("etc/wg.a.conf", "");
  // The shell is a wrapper that starts a fresh bash, which lists the
  // descriptors it was started with and then runs the command as asked.
  // The wrapper's own script descriptor is close-on-exec, so the list holds
  // only what the daemon handed on.
  dir.Write("shell",
            "#!/bin/bash\n"
            "exec /bin/bash -c 'ls -1 /proc/$$/fd > \"$0\"; "
            "exec /bin/bash \"$@\"' " +
                dir.File("fds") + " \"$@\"\n",
            0755);
  std::map<std::string, std::string> env = {
      {"WIREGUARD_SUBNET", "10.8.0.0/16"},
      {"WIREGUARD_PRIVATE_IP", "10.8.0.1"},
      {"WIREGUARD_ETC_DIR", dir.File("etc")},
      {"SHELL_CMD", dir.File("shell")},
      {"PATH", "/usr/bin:/bin"}};
  Daemon d(dir, env);
  ASSERT_TRUE(PollUntil(
      [&] {
        return std::filesystem::exists(dir.File("fds")) &&
               !dir.Read("fds").empty();
      },
      10));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(20), 0);
  EXPECT_EQ(dir.Read("fds"), "0\n1\n2\n");
}

TEST(ProcessRoutesTest, FastestTunnelCarriesTheRouteAndFailsOver) {
  TempDir dir;
  const testing::FakeHost host{.dir = dir.path()};
  host.Write({{"wg.a", "10.1.0.2", "20.0"},
              {"wg.b", "10.1.0.3", "5.1"},
              {"wg.c", "10.1.0.4", "40.2", /*link=*/false}});
  Daemon d(dir, host.Env());
  const std::string base =
      "ip route replace 10.8.0.0/16 proto static scope global src 10.8.0.1 "
      "mtu 1200";
  ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20))
      << d.Output();
  EXPECT_EQ(dir.Read("routes.log"),
            base + " nexthop dev wg.b weight 256 nexthop dev wg.a weight 64\n");
  const std::regex change(
      "<wg.b: up, rtt=5ms, weight=256, age=[01]> <wg.a: up, rtt=20ms, "
      "weight=64, age=[01]> <wg.c: down>");
  EXPECT_TRUE(PollUntil(
      [&] {
        const std::vector<std::string> msgs = Messages(d.Output());
        return std::any_of(msgs.begin(), msgs.end(), [&](const auto& m) {
          return std::regex_match(m, change);
        });
      },
      5))
      << d.Output();

  host.Cut("wg.b");  // the main tunnel
  ASSERT_TRUE(
      PollUntil([&] { return CountOf(dir.Read("routes.log"), "\n") >= 2; }, 30))
      << d.Output();
  EXPECT_EQ(dir.Read("routes.log"),
            base + " nexthop dev wg.b weight 256 nexthop dev wg.a weight 64\n" +
                base + " nexthop dev wg.a weight 256\n");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_EQ(Messages(d.Output()).back(), "Running DONE");
}

// The watch on the kernel's route, wired into the daemon: the fake `ip`
// programs nothing, so the kernel never holds the route (a prefix of
// TEST-NET-2, in no table of the test host). Right after the first
// programming the daemon finds nothing of it in the kernel, says so once,
// and puts nothing back in the cycles that follow: it knows no route of its
// own to compare with. (The lab tests put real routes back.) A subnet that
// the watch cannot read is said at start, and the route is kept as without
// the watch.
TEST(ProcessRouteWatchTest, ARouteTheKernelNeverHeldIsSaidOnceAndNotPutBack) {
  TempDir dir;
  const testing::FakeHost host{.dir = dir.path(), .count_calls = true};
  host.Write({{"wg.a", "10.1.0.2", "5.1"}});
  std::map<std::string, std::string> env = host.Env();
  env.erase("LANEFOLD_ROUTE_WATCH");
  env["WIREGUARD_SUBNET"] = "198.51.100.0/24";
  Daemon d(dir, env);
  const std::string lost =
      "route to 198.51.100.0/24 is not in the kernel as just programmed "
      "(another program may have changed it at once); a route lost outside "
      "lanefold is not put back until the next programming";
  ASSERT_TRUE(d.WaitForOutput(lost, 30)) << d.Output();
  // Three more cycles, each with its link check.
  const int links = CountOf(dir.Read("calls"), "l");
  ASSERT_TRUE(PollUntil(
      [&] { return CountOf(dir.Read("calls"), "l") >= links + 3; }, 30))
      << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  const std::vector<std::string> msgs = Messages(d.Output());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), lost), 1) << d.Output();
  EXPECT_EQ(CountOf(d.Output(), "putting it back"), 0) << d.Output();
  EXPECT_EQ(dir.Read("routes.log"),
            "ip route replace 198.51.100.0/24 proto static scope global src "
            "10.8.0.1 mtu 1200 nexthop dev wg.a weight 256\n");
}

// A subnet the route watch could not read either can never be routed: the
// start stops before any command or watch, with the line that says what to
// write.
TEST(ProcessRouteWatchTest, ASubnetItCannotReadStopsTheStart) {
  TempDir dir;
  const testing::FakeHost host{.dir = dir.path()};
  host.Write({{"wg.a", "10.1.0.2", "5.1"}});
  std::map<std::string, std::string> env = host.Env();
  env.erase("LANEFOLD_ROUTE_WATCH");
  env["WIREGUARD_SUBNET"] = "10.8/16";
  Daemon d(dir, env);
  EXPECT_EQ(d.WaitExit(10), 3);
  EXPECT_EQ(Messages(d.Output()),
            std::vector<std::string>{
                "WIREGUARD_SUBNET='10.8/16' is not address/length: every ip "
                "route replace would fail; write the remote network as "
                "address/length, like 10.8.0.0/16; not starting"});
  EXPECT_EQ(dir.Read("routes.log"), "");
}

// Fake host and configuration directory with the given tunnels, all up, the
// first at 10.1.0.2 answering in 2.5 ms, the next at 10.1.0.3 in 3.5 ms, and
// so on.
std::map<std::string, std::string> FakeHostEnv(
    const TempDir& dir, const std::vector<std::string>& tunnels) {
  std::vector<testing::FakeTunnel> fakes;
  int i = 2;
  for (const std::string& n : tunnels) {
    fakes.push_back(
        {n, "10.1.0." + std::to_string(i), std::to_string(i) + ".5"});
    ++i;
  }
  const testing::FakeHost host{.dir = dir.path()};
  host.Write(fakes);
  return host.Env();
}

// The usual wg0.conf and wg1.conf are no tunnels here (no dot before
// ".conf"): a daemon that finds none says so once instead of idling in
// silence, and one that finds tunnels says nothing of the kind.
TEST(ProcessDiscoveryTest, ADirectoryWithoutTunnelsIsSaidOnce) {
  const std::string kNone = "no tunnel found: ";
  {
    TempDir dir;
    std::map<std::string, std::string> env = FakeHostEnv(dir, {});
    dir.Write("etc/wg0.conf", "");
    dir.Write("etc/wg1.conf", "");
    Daemon d(dir, env);
    ASSERT_TRUE(d.WaitForOutput(kNone, 10)) << d.Output();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(10), 0);
    EXPECT_EQ(Messages(d.Output()),
              (std::vector<std::string>{
                  kNone + dir.File("etc") +
                      "/*.*.conf matches no file (a tunnel's file name has a "
                      "dot before .conf, like wg.a.conf)",
                  "Received terminated", "Stopping process", "Running DONE"}));
  }
  {
    TempDir dir;
    Daemon d(dir, FakeHostEnv(dir, {"wg.a"}));
    ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20))
        << d.Output();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(10), 0);
    EXPECT_EQ(CountOf(d.Output(), kNone), 0) << d.Output();
  }
}

// When standard output is the stream that JOURNAL_STREAM names, every line
// starts with its syslog priority for journald, which strips it: errors at
// 3, route changes at 5, the rest at 6. The text after it is unchanged.
TEST(ProcessJournalTest, LinesCarryTheirPriorityOnlyToTheJournal) {
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  // The daemon's output file keeps its inode when the daemon truncates it.
  dir.Write("daemon.out", "");
  struct stat st;
  ASSERT_EQ(stat(dir.File("daemon.out").c_str(), &st), 0);
  const std::string stream =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  {
    std::map<std::string, std::string> bare = {{"JOURNAL_STREAM", stream}};
    Daemon d(dir, bare);
    EXPECT_EQ(d.WaitExit(10), 1);
    const std::string out = d.Output();
    ASSERT_EQ(out.rfind("<3>[lanefold] ", 0), 0u) << out;
    const std::string second = out.substr(out.find('\n') + 1);
    ASSERT_EQ(second.rfind("<3>[lanefold] ", 0), 0u) << out;
    EXPECT_EQ(Messages(out.substr(3, out.find('\n') - 2)),
              std::vector<std::string>{
                  "Mising environment variable 'WIREGUARD_SUBNET'"});
  }
  {
    env["JOURNAL_STREAM"] = stream;
    Daemon d(dir, env);
    ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20))
        << d.Output();
    ASSERT_TRUE(d.WaitForOutput("weight=256", 5)) << d.Output();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(10), 0);
    std::istringstream in(d.Output());
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) {
      ASSERT_GE(line.size(), 3u);
      const std::vector<std::string> msgs =
          testing::LogMessages(line.substr(3) + "\n");
      ASSERT_EQ(msgs.size(), 1u);
      got.push_back(std::regex_replace(
          line.substr(0, 3) + " " + msgs[0].substr(0, msgs[0].find(": subnet")),
          std::regex("age=[0-9]+"), "age=N"));
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  "<6> " + StartPrefix().substr(0, StartPrefix().size() - 2),
                  "<6> tunnel wg.a appeared in the directory",
                  "<5> tunnel wg.a is up: rtt 2.5 ms (probe address 10.1.0.2)",
                  "<5> main tunnel is wg.a (rtt 2.5 ms): first choice",
                  "<5> <wg.a: up, rtt=2ms, weight=256, age=N>",
                  "<6> Received terminated", "<6> Stopping process",
                  "<6> Running DONE"}));
  }
  {
    // Another stream named: the bytes are exactly as without a journal.
    std::map<std::string, std::string> bare = {{"JOURNAL_STREAM", "1:2"}};
    Daemon d(dir, bare);
    EXPECT_EQ(d.WaitExit(10), 1);
    EXPECT_EQ(d.Output().rfind("[lanefold] ", 0), 0u) << d.Output();
  }
}

TEST(ProcessNotifyTest, ReadyWatchdogAndStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract);
    TempDir dir;
    const std::string name = abstract
                                 ? "@lanefold-test-" + std::to_string(getpid())
                                 : dir.File("notify");
    NotifyListener listener(name);
    std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
    env["NOTIFY_SOCKET"] = name;
    env["WATCHDOG_USEC"] = "30000000";
    // The commands must not see the variables: they are the daemon's own.
    env["WIREGUARD_QUICK_RELOAD_PATH"] =
        "x; env > " + dir.File("child.env") + "; true";
    Daemon d(dir, env);
    ASSERT_TRUE(
        PollUntil([&] { return listener.Count("WATCHDOG=1") >= 3; }, 20));
    EXPECT_EQ(listener.Drain().front(), "READY=1");
    EXPECT_EQ(listener.Count("READY=1"), 1);
    EXPECT_EQ(listener.Count("STOPPING=1"), 0);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(10), 0);
    EXPECT_EQ(listener.Drain().back(), "STOPPING=1");
    const std::string child_env = dir.Read("child.env");
    EXPECT_EQ(child_env.find("NOTIFY_SOCKET"), std::string::npos);
    EXPECT_EQ(child_env.find("WATCHDOG_USEC"), std::string::npos);
  }
}

TEST(ProcessNotifyTest, WatchdogOnlyForOurPid) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  env["NOTIFY_SOCKET"] = dir.File("notify");
  env["WATCHDOG_USEC"] = "30000000";
  env["WATCHDOG_PID"] = "1";
  Daemon d(dir, env);
  ASSERT_TRUE(d.WaitForOutput("weight=256", 20));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  // The status lines aside (they do not depend on the watchdog).
  std::vector<std::string> sent = listener.Drain();
  std::erase_if(
      sent, [](const std::string& m) { return m.rfind("STATUS=", 0) == 0; });
  EXPECT_EQ(sent, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// The last state line (a message that starts with "{") of the output, parsed.
nlohmann::json LastStateLine(const std::string& output) {
  std::string json;
  for (const std::string& m : Messages(output)) {
    if (m.rfind("{", 0) == 0) json = m;
  }
  return nlohmann::json::parse(json);
}

TEST(ProcessStateTest, Usr1WritesTheStateAsJson) {
  TempDir dir;
  const std::string hostile = "wg\"\\.x";
  Daemon d(dir, FakeHostEnv(dir, {"wg.a", hostile}));
  ASSERT_TRUE(d.WaitForOutput("weight=256", 20)) << d.Output();
  d.Signal(SIGUSR1);
  ASSERT_TRUE(d.WaitForOutput("{\"tunnels\":", 10)) << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  nlohmann::json j = LastStateLine(d.Output());
  ASSERT_EQ(j["tunnels"].size(), 2u);
  // Listed in byte order of the names: '"' sorts before '.'.
  EXPECT_EQ(j["tunnels"][0]["interface"], hostile);
  EXPECT_EQ(j["tunnels"][1]["interface"], "wg.a");
  EXPECT_EQ(j["tunnels"][1]["up"], true);
  EXPECT_EQ(j["tunnels"][1]["probeRtt"], 2500);
  EXPECT_EQ(j["tunnels"][1]["weight"], mainRouteWeight);
  EXPECT_EQ(j["tunnels"][0]["weight"], secondaryRoutesWeight);
  EXPECT_EQ(j["main"], "wg.a");
  EXPECT_EQ(j["pendingChange"], false);
  EXPECT_TRUE(j["secondsSinceRouteChange"].is_number_integer());
  EXPECT_EQ(Messages(d.Output()).back(), "Running DONE");
}

// Native probes ask the kernel, not the fake host: the fake tunnel has no
// interface here, so it is down for its link, and the stop still waits for
// nothing but the probe under way.
TEST(ProcessNativeTest, ProbesTheKernelReportsAndStops) {
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  env["LANEFOLD_PROBES"] = "native";
  env["LANEFOLD_METRICS_FILE"] = dir.File("lanefold.prom");
  Daemon d(dir, env);
  ASSERT_TRUE(d.WaitForOutput("native probes: ", 10)) << d.Output();
  ASSERT_TRUE(PollUntil(
      [&] {
        return dir.Read("lanefold.prom")
                   .find(
                       "lanefold_tunnel_last_probe_duration_seconds{"
                       "interface=\"wg.a\"}") != std::string::npos;
      },
      10))
      << dir.Read("lanefold.prom");
  d.Signal(SIGUSR1);
  ASSERT_TRUE(d.WaitForOutput("{\"tunnels\":", 10)) << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  nlohmann::json j = LastStateLine(d.Output());
  ASSERT_EQ(j["tunnels"].size(), 1u);
  EXPECT_EQ(j["tunnels"][0]["reason"], "no such interface");
  EXPECT_EQ(j["tunnels"][0]["up"], false);
  EXPECT_EQ(Messages(d.Output()).back(), "Running DONE");
}

TEST(ProcessStateTest, Usr1DuringTheStopChangesNothing) {
  TempDir dir;
  Daemon d(dir, BlockingStartupEnv(dir));
  ASSERT_TRUE(StopDuringTheStartupPass(dir, d, SIGTERM)) << d.Output();
  d.Signal(SIGUSR1);
  dir.Write("go", "");
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_EQ(d.Output().find("{"), std::string::npos) << d.Output();
  EXPECT_EQ(Messages(d.Output()).back(), "Running DONE");
}

TEST(ProcessSignalsTest, TerminateDuringThePause) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  // No tunnels: every cycle is a pure one-second wait. The first cycle says
  // that it found no tunnel, so the signal lands in the wait that follows.
  std::map<std::string, std::string> env = {
      {"WIREGUARD_SUBNET", "10.8.0.0/16"},
      {"WIREGUARD_PRIVATE_IP", "10.8.0.1"},
      {"WIREGUARD_ETC_DIR", dir.File("none")},
      {"NOTIFY_SOCKET", dir.File("notify")},
      {"WATCHDOG_USEC", "30000000"}};
  Daemon d(dir, env);
  ASSERT_TRUE(d.WaitForOutput("no tunnel found: ", 10)) << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  const std::vector<std::string> messages = Messages(d.Output());
  ASSERT_EQ(messages.size(), 4u) << d.Output();
  EXPECT_EQ(messages[0].rfind("no tunnel found: ", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()),
            (std::vector<std::string>{"Received terminated", "Stopping process",
                                      "Running DONE"}));
  // No further cycle started after the stop.
  EXPECT_EQ(listener.Count("WATCHDOG=1"), 1);
}

TEST(ProcessSignalsTest, StopDuringASlowStartupPassSendsNoReady) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  ASSERT_TRUE(listener.bound());
  std::map<std::string, std::string> env = BlockingStartupEnv(dir);
  env["NOTIFY_SOCKET"] = dir.File("notify");
  env["WATCHDOG_USEC"] = "30000000";
  Daemon d(dir, env);
  ASSERT_TRUE(StopDuringTheStartupPass(dir, d, SIGTERM)) << d.Output();
  // Cancelled and reported before the line.
  EXPECT_EQ(listener.Count("STOPPING=1"), 1);
  dir.Write("go", "");  // the pass ends after the stop began
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_EQ(Messages(d.Output()),
            (std::vector<std::string>{kHostRouteSubnet, "Received terminated",
                                      "Stopping process",
                                      "ERR exit status 1: ", "Running DONE"}));
  // Neither READY nor a cycle (with its watchdog message and commands).
  EXPECT_EQ(listener.Drain(), std::vector<std::string>{"STOPPING=1"});
  EXPECT_EQ(dir.Read("commands"),
            "echo /opt/tandrel/bin/wg-quick-up-reload wg.a\n");
}

TEST(ProcessSignalsTest, HangupIsLoggedAndIgnoredQuitStops) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  ASSERT_TRUE(listener.bound());
  std::map<std::string, std::string> env = FakeHostEnv(dir, {});
  env["NOTIFY_SOCKET"] = dir.File("notify");
  Daemon d(dir, env);
  ASSERT_TRUE(PollUntil([&] { return listener.Count("READY=1") == 1; }, 10));
  // No tunnels: the first cycle says so, before anything else is logged.
  ASSERT_TRUE(d.WaitForOutput("no tunnel found: ", 10)) << d.Output();
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForOutput("Received hangup", 10)) << d.Output();
  // Still running its cycles: it answers a state request.
  d.Signal(SIGUSR1);
  ASSERT_TRUE(d.WaitForOutput("{\"tunnels\":", 10)) << d.Output();
  d.Signal(SIGQUIT);
  EXPECT_EQ(d.WaitExit(10), 0);
  std::vector<std::string> msgs = Messages(d.Output());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].rfind("no tunnel found: ", 0), 0u) << msgs[0];
  msgs.erase(msgs.begin());
  ASSERT_EQ(msgs.size(), 5u) << d.Output();
  EXPECT_EQ(msgs[0], "Received hangup: nothing to reload");
  EXPECT_EQ(msgs[1].rfind("{\"tunnels\":[]", 0), 0u);
  EXPECT_EQ(msgs[2], "Received quit");
  EXPECT_EQ(msgs[3], "Stopping process");
  EXPECT_EQ(msgs[4], "Running DONE");
  EXPECT_EQ(listener.Drain().back(), "STOPPING=1");
}

// A launcher may hand over SIGCHLD ignored (every command would fail to be
// waited for) or closed standard descriptors (the signalfd or the completion
// event would take their numbers and receive log lines).
TEST(ProcessStartupTest, InheritedProcessState) {
  struct Case {
    const char* what;
    Launch launch;
  } cases[] = {
      {"SIGCHLD ignored", {-1, {}, true}},
      {"stdin closed", {-1, {0}, false}},
      {"stdout and stderr closed", {-1, {1, 2}, false}},
      {"all three closed", {-1, {0, 1, 2}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Daemon d(dir, FakeHostEnv(dir, {"wg.a"}), c.launch);
    // Commands work: the tunnel comes up and the route is programmed.
    EXPECT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20));
    for (int fd : c.launch.closed) {
      const std::string link =
          "/proc/" + std::to_string(d.pid()) + "/fd/" + std::to_string(fd);
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink(link, ec), "/dev/null") << fd;
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(10), 0);
    if (std::count(c.launch.closed.begin(), c.launch.closed.end(), 1) == 0) {
      std::vector<std::string> msgs = Messages(d.Output());
      ASSERT_GE(msgs.size(), 4u) << d.Output();
      EXPECT_EQ(msgs[0], "tunnel wg.a appeared in the directory");
      EXPECT_EQ(msgs[3].rfind("<wg.a: up", 0), 0u) << d.Output();
      EXPECT_EQ(msgs.back(), "Running DONE");
    }
  }
}

// Names from the configuration directory that hold line feeds, terminal
// controls or invalid UTF-8 must not make lines of their own.
TEST(ProcessLogTest, HostileNamesCannotForgeLines) {
  struct Case {
    std::string name, logged;
  } cases[] = {
      {"z.y: down>\n[lanefold] 2026-12-15 10:00:00 Running DONE\n<x",
       "z.y: down>\\x0a[lanefold] 2026-12-15 10:00:00 Running DONE\\x0a<x"},
      {"e.\x1b[2J\x1b]0;owned\x07", "e.\\x1b[2J\\x1b]0;owned\\x07"},
      {"u.\xff\xfe\r", "u.\\xff\\xfe\\x0d"},
      {"p.back\\slash \"q\" \xc3\xa9", "p.back\\slash \"q\" \xc3\xa9"},
  };
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  for (const Case& c : cases) dir.Write("etc/" + c.name + ".conf", "");
  Daemon d(dir, env);
  ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  // Every line carries the prefix (checked by Messages): each tunnel found,
  // wg.a up and the main tunnel, one route change.
  std::vector<std::string> msgs = Messages(d.Output());
  ASSERT_EQ(msgs.size(), 11u) << d.Output();
  for (const Case& c : cases) {
    EXPECT_NE(std::find(msgs.begin(), msgs.begin() + 5,
                        "tunnel " + c.logged + " appeared in the directory"),
              msgs.begin() + 5)
        << c.logged;
  }
  EXPECT_EQ(msgs[5].rfind("tunnel wg.a is up: ", 0), 0u) << msgs[5];
  EXPECT_EQ(msgs[6].rfind("main tunnel is wg.a ", 0), 0u) << msgs[6];
  EXPECT_EQ(msgs[7].rfind("<wg.a: up, rtt=2ms, weight=256, age=", 0), 0u)
      << msgs[7];
  for (const Case& c : cases) {
    EXPECT_NE(msgs[7].find(" <" + c.logged + ": down>"), std::string::npos)
        << c.logged;
  }
  EXPECT_EQ(msgs[8], "Received terminated");
  EXPECT_EQ(msgs[9], "Stopping process");
  EXPECT_EQ(msgs[10], "Running DONE");
}

// A reader of standard output that has stopped (a full pipe) holds back
// neither route programming nor the stop; once it reads again, every line
// comes out whole and in order.
TEST(ProcessOutputTest, StalledStdoutHoldsBackNeitherFailoverNorStop) {
  TempDir dir;
  SmallPipe pipe;
  pipe.Fill();
  Daemon d(dir, FakeHostEnv(dir, {"wg.a", "wg.b"}),
           Launch{.out_fd = pipe.write_fd, .closed = {}});
  ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20));
  testing::FakeHost{.dir = dir.path()}.Cut("wg.a");  // the main tunnel
  ASSERT_TRUE(PollUntil(
      [&] { return CountOf(dir.Read("routes.log"), "\n") >= 2; }, 30));
  EXPECT_NE(dir.Read("routes.log").find("nexthop dev wg.b weight 256\n"),
            std::string::npos);

  std::string out = pipe.ReadUntil(
      [](const std::string& t) { return CountOf(t, "weight=256") >= 2; });
  d.Signal(SIGTERM);
  out += pipe.ReadUntil(
      [](const std::string& t) { return CountOf(t, "Running DONE\n") >= 1; });
  EXPECT_EQ(d.WaitExit(10), 0);
  std::vector<std::string> msgs = Messages(WithoutFiller(out));
  // The cut comes within the dwell unless the machine stalls for 15 s: the
  // held change is said at most once.
  EXPECT_LE(std::erase_if(msgs,
                          [](const std::string& m) {
                            return m.rfind("route change held by the dwell, ",
                                           0) == 0;
                          }),
            1u);
  ASSERT_EQ(msgs.size(), 12u) << out;
  EXPECT_EQ(msgs[0], "tunnel wg.a appeared in the directory");
  EXPECT_EQ(msgs[1], "tunnel wg.b appeared in the directory");
  EXPECT_EQ(msgs[2], "tunnel wg.a is up: rtt 2.5 ms (probe address 10.1.0.2)");
  EXPECT_EQ(msgs[3], "tunnel wg.b is up: rtt 3.5 ms (probe address 10.1.0.3)");
  EXPECT_EQ(msgs[4], "main tunnel is wg.a (rtt 2.5 ms): first choice");
  EXPECT_EQ(msgs[5].rfind("<wg.a: up, rtt=2ms, weight=256", 0), 0u);
  EXPECT_EQ(msgs[6],
            "tunnel wg.a is down: no ping answered (probe address 10.1.0.2)");
  EXPECT_EQ(msgs[7], "main tunnel is now wg.b (rtt 3.5 ms): wg.a is down");
  EXPECT_EQ(msgs[8].rfind("<wg.b: up, rtt=3ms, weight=256", 0), 0u);
  EXPECT_EQ(msgs[9], "Received terminated");
  EXPECT_EQ(msgs[10], "Stopping process");
  EXPECT_EQ(msgs[11], "Running DONE");
}

// Under the journal, a reader that stops while info lines pour in (a
// hangup notice per signal, as state reports would): the queue holds
// exactly 512 lines, a route change then takes the room of the latest
// info line, later info lines are dropped, and each count line stands where
// its lines were, at the journal's error priority. Each flood ends only once
// the daemon has handled every signal of it: a hangup still pending when
// the reader resumes would be written, rightly, after the last count line.
TEST(ProcessOutputTest, AStalledJournalKeepsRouteChangesAndCountsAtErr) {
  TempDir dir;
  SmallPipe pipe;
  pipe.Fill();
  struct stat st;
  ASSERT_EQ(fstat(pipe.write_fd, &st), 0);
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a", "wg.b"});
  env["JOURNAL_STREAM"] =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  Daemon d(dir, env, Launch{.out_fd = pipe.write_fd, .closed = {}});
  ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20));
  // Far more than the queue holds, spaced so that few signals merge.
  auto flood = [&](int signals) {
    for (int i = 0; i < signals; ++i) {
      d.Signal(SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(PollUntil([&] { return d.SignalsHandled(); }, 30));
  };
  flood(1500);
  testing::FakeHost{.dir = dir.path()}.Cut("wg.a");  // the main tunnel
  ASSERT_TRUE(PollUntil(
      [&] { return CountOf(dir.Read("routes.log"), "\n") >= 2; }, 30));
  flood(100);

  // Both counts, "1 log line dropped" as well.
  std::string out = pipe.ReadUntil([](const std::string& t) {
    return CountOf(t, " dropped (standard output stalled)") >= 2;
  });
  d.Signal(SIGTERM);
  out += pipe.ReadUntil(
      [](const std::string& t) { return CountOf(t, "Running DONE\n") >= 1; });
  EXPECT_EQ(d.WaitExit(10), 0);

  // "<priority> message", the hangup notices counted in runs.
  std::vector<std::string> got;
  int hangups = 0;
  int held = 0;
  std::istringstream in(WithoutFiller(out));
  for (std::string line; std::getline(in, line);) {
    ASSERT_GE(line.size(), 3u) << line;
    const std::vector<std::string> msgs =
        testing::LogMessages(line.substr(3) + "\n");
    ASSERT_EQ(msgs.size(), 1u);
    const std::string entry =
        line.substr(0, 3) + " " +
        (msgs[0].rfind(StartPrefix(), 0) == 0 ? "start line" : msgs[0]);
    if (entry == "<6> Received hangup: nothing to reload") {
      ++hangups;
      continue;
    }
    if (hangups > 0) got.push_back(std::to_string(hangups) + " hangups");
    hangups = 0;
    // The cut comes within the dwell unless the machine stalls for 15 s.
    if (entry.rfind("<5> route change held by the dwell, ", 0) == 0) {
      ++held;
      continue;
    }
    // The counts vary with how many signals merged; a count of one reads
    // "1 log line dropped".
    got.push_back(std::regex_replace(
        std::regex_replace(entry, std::regex(", age=[0-9]+"), ""),
        std::regex("^<3> [0-9]+ log lines?"), "<3> N log lines"));
  }
  // The lines of the changes queue before the flood, and those after the
  // cut take the room of its latest hangup notices.
  EXPECT_LE(held, 1);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "<6> start line", "<6> tunnel wg.a appeared in the directory",
                "<6> tunnel wg.b appeared in the directory",
                "<5> tunnel wg.a is up: rtt 2.5 ms (probe address "
                "10.1.0.2)",
                "<5> tunnel wg.b is up: rtt 3.5 ms (probe address "
                "10.1.0.3)",
                "<5> main tunnel is wg.a (rtt 2.5 ms): first choice",
                "<5> <wg.a: up, rtt=2ms, weight=256> <wg.b: up, rtt=3ms, "
                "weight=64>",
                std::to_string(503 - held) + " hangups",
                "<3> N log lines dropped (standard output stalled)",
                "<4> tunnel wg.a is down: no ping answered (probe "
                "address 10.1.0.2)",
                "<5> main tunnel is now wg.b (rtt 3.5 ms): wg.a is down",
                "<5> <wg.b: up, rtt=3ms, weight=256> <wg.a: down>",
                "<3> N log lines dropped (standard output stalled)",
                "<6> Received terminated", "<6> Stopping process",
                "<6> Running DONE"}))
      << WithoutFiller(out).substr(0, 2000);
}

TEST(ProcessOutputTest, StopEndsWhileStdoutStaysStalled) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  ASSERT_TRUE(listener.bound());
  SmallPipe pipe;
  pipe.Fill();  // and never read
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  env["NOTIFY_SOCKET"] = dir.File("notify");
  Daemon d(dir, env, Launch{.out_fd = pipe.write_fd, .closed = {}});
  ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20));
  d.Signal(SIGTERM);
  // The cycle under way plus the bounded wait for the log.
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_EQ(listener.Drain().back(), "STOPPING=1");
}

}  // namespace
}  // namespace lanefold

namespace lanefold {
namespace {

TEST(ProcessMetricsTest, FileFollowsTheRouteWithMode0644UnderUmask077) {
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  mkdir(dir.File("textfile").c_str(), 0755);
  env["LANEFOLD_METRICS_FILE"] = dir.File("textfile/lanefold.prom");
  const mode_t old = umask(077);  // the unit's UMask=, inherited
  Daemon d(dir, env);
  umask(old);
  const std::string programmed =
      "lanefold_tunnel_route_weight{interface=\"wg.a\"} 256\n";
  ASSERT_TRUE(PollUntil(
      [&] {
        return dir.Read("textfile/lanefold.prom").find(programmed) !=
               std::string::npos;
      },
      20))
      << d.Output();
  struct stat st;
  ASSERT_EQ(stat(dir.File("textfile/lanefold.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  // The only file in the directory; nothing logged about it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir.File("textfile")))
    ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(Said(d.Output(), "metrics")) << d.Output();
  // A clean stop leaves a file that says so and shows no tunnel up; the
  // version is in it throughout.
  const std::map<std::string, std::string> stopped =
      testing::ReadMetrics(dir.File("textfile/lanefold.prom"));
  EXPECT_EQ(stopped.count("lanefold_running"), 1u);
  EXPECT_EQ(
      stopped.count("lanefold_running") ? stopped.at("lanefold_running") : "",
      "0");
  EXPECT_EQ(stopped.count("lanefold_build_info{version=\"" +
                          std::string(LanefoldVersion()) + "\"}"),
            1u);
  for (const auto& [series, value] : stopped)
    EXPECT_EQ(series.rfind("lanefold_tunnel_", 0), std::string::npos) << series;
  EXPECT_EQ(stopped.count("lanefold_route_programming_attempts_total{result="
                          "\"ok\"}"),
            1u);
}

// Empty counts as unset: an attempt would log that it cannot write.
// A file system that fills up under the running daemon (a small tmpfs in a
// mount namespace of the daemon's own; root only): the published file stays
// the last good one, whole, for as long as it is full, the failure is
// logged once, and once there is room the file follows again.
TEST(ProcessMetricsTest, AFullFileSystemKeepsTheLastGoodFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("textfile").c_str(), 0755), 0);
  const std::string mount =
      "unshare --mount --propagation private sh -c 'mount -t tmpfs -o "
      "size=64k,mode=0755 lanefold-full \"$1\" && exec \"$2\"' sh " +
      ShellQuote(dir.File("textfile"));
  const CommandResult probe = RunCommand(mount + " true", false);
  if (probe.err.failed()) {
    GTEST_SKIP() << "no tmpfs in a mount namespace here: " << probe.err.text()
                 << ": " << probe.errout;
  }
  dir.Write("in-own-mount",
            "#!/bin/sh\nexec " + mount + " " +
                ShellQuote(testing::kDaemonBinary) + "\n",
            0755);
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  env["LANEFOLD_METRICS_FILE"] = dir.File("textfile/lanefold.prom");
  Launch launch;
  launch.binary = dir.File("in-own-mount");
  Daemon d(dir, env, launch);
  // The daemon's tmpfs, seen from here.
  const std::string root = "/proc/" + std::to_string(d.pid()) + "/root";
  const std::string prom = root + dir.File("textfile/lanefold.prom");
  const std::string filler = root + dir.File("textfile/filler");
  const std::string programmed =
      "lanefold_tunnel_route_weight{interface=\"wg.a\"} 256\n";
  ASSERT_TRUE(PollUntil(
      [&] {
        return testing::ReadFile(prom).find(programmed) != std::string::npos;
      },
      20))
      << d.Output();

  // Takes every page there is; the daemon's own failed attempts give theirs
  // back at once.
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string page(4096, 'x');
  auto fill = [&] {
    while (write(fd, page.data(), page.size()) > 0) {
    }
  };
  const std::string failed = "cannot write the metrics file: write " +
                             dir.File("textfile/.lanefold.prom.tmp") +
                             ": No space left on device";
  EXPECT_TRUE(PollUntil(
      [&] {
        fill();
        return CountOf(d.Output(), failed) > 0;
      },
      20))
      << d.Output();
  fill();
  const std::string good = testing::ReadFile(prom);
  EXPECT_NE(good.find(programmed), std::string::npos) << good;
  EXPECT_EQ(good.substr(good.rfind('\n', good.size() - 2) + 1,
                        sizeof "lanefold_start_time_seconds " - 1),
            "lanefold_start_time_seconds ")
      << good;
  // A few cycles on a full file system change nothing.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(testing::ReadFile(prom), good);
  EXPECT_EQ(CountOf(d.Output(), "cannot write the metrics file"), 1)
      << d.Output();
  EXPECT_FALSE(
      std::filesystem::exists(root + dir.File("textfile/.lanefold.prom.tmp")));

  close(fd);
  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_TRUE(d.WaitForOutput("metrics file written again: ", 10))
      << d.Output();
  EXPECT_TRUE(PollUntil([&] { return testing::ReadFile(prom) != good; }, 10));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
}

TEST(ProcessMetricsTest, EmptyVariableWritesNothing) {
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  env["LANEFOLD_METRICS_FILE"] = "";
  Daemon d(dir, env);
  ASSERT_TRUE(d.WaitForOutput("weight=256", 20)) << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_FALSE(Said(d.Output(), "metrics")) << d.Output();
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".prom") << e.path();
}

// A shell that notes every command line in the file commands of `dir` and
// then runs it with the real bash.
std::string RecordingShell(const TempDir& dir) {
  dir.Write("recording-shell",
            "#!/bin/bash\nprintf '%s\\n' \"$2\" >> " +
                ShellQuote(dir.File("commands")) + "\nexec /bin/bash \"$@\"\n",
            0755);
  return dir.File("recording-shell");
}

// The arguments: --version and --help answer on standard output and exit 0,
// anything else gives the usage on standard error and exit status 2. None
// of them starts anything, though the environment would start a daemon: no
// log line, no command.
TEST(ProcessArgumentsTest, OnlyVersionAndHelpAndNeitherStartsAnything) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // "" for no output
    std::string err_starts;  // "" for none
  } cases[] = {
      {{"--version"},
       0,
       std::string("lanefold ") + LanefoldVersion() + "\n",
       ""},
      {{"--help"}, 0, "Usage: lanefold [--help | --version]\n", ""},
      {{"--verbose"}, 2, "", "lanefold: unexpected argument '--verbose'\n"},
      {{"-h"}, 0, "Usage: lanefold [--help | --version]\n", ""},
      {{"-?"}, 2, "", "lanefold: unexpected argument '-?'\n"},
      {{"--version", "x"}, 2, "", "lanefold: unexpected argument 'x'\n"},
      {{"start"}, 2, "", "lanefold: unexpected argument 'start'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
    env["SHELL_CMD"] = RecordingShell(dir);
    env["LANEFOLD_METRICS_FILE"] = dir.File("lanefold.prom");
    Daemon d(dir, env,
             Launch{.args = c.args, .err_path = dir.File("daemon.err")});
    EXPECT_EQ(d.WaitExit(10), c.status);
    const std::string out = d.Output(), err = dir.Read("daemon.err");
    if (c.out_starts.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.out_starts, 0), 0u) << out;
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.err_starts, 0), 0u) << err;
      EXPECT_NE(err.find("Usage: lanefold"), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("commands")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("lanefold.prom")));
  }
}

// The settings checked at start, each with what it says and what the
// daemon then does: a warning, after which the daemon starts with the start
// line and uses the value as it always has; or a refusal, exit status 3
// with no command run. The recording shell runs the real bash.
TEST(ProcessSettingsTest, EachCheckSaysItsLineAndStartsOrRefuses) {
  TempDir shared;
  ASSERT_EQ(mkfifo(shared.File("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string value;
    std::string line;  // "" for none
    int status;        // 3: refused; 0: started, then stopped
    // Set beside it, when not empty.
    const char* probes = "";
  } cases[] = {
      {"WIREGUARD_SUBNET", "10.8.0.0/16", "", 0},
      {"WIREGUARD_SUBNET", "10.99.0.0",
       "WIREGUARD_SUBNET='10.99.0.0' has no prefix length: the route goes to "
       "that one address (a host route); write the remote network as "
       "address/length, 10.99.0.0/<length>",
       0},
      {"WIREGUARD_SUBNET", "10.8.0.1/16",
       "WIREGUARD_SUBNET='10.8.0.1/16' has host bits set: every ip route "
       "replace will fail (Invalid prefix for given prefix length); write the "
       "network, 10.8.0.0/16",
       0},
      {"WIREGUARD_PRIVATE_IP", "fd00:8::1",
       "WIREGUARD_PRIVATE_IP='fd00:8::1' is an IPv6 address and "
       "WIREGUARD_SUBNET='10.8.0.0/16' an IPv4 network: every ip route "
       "replace will fail; set a source address of the subnet's family (for "
       "both families, run one instance each)",
       0},
      {"WIREGUARD_ROUTES_MTU", "1400 advmss 1360",
       "WIREGUARD_ROUTES_MTU='1400 advmss 1360' is more than an MTU: ip takes "
       "the words after the number as further route options; write a number "
       "like 1420, or lock 1420, unless they are meant",
       0},
      // Values that can never work: no command runs, no restart loop.
      {"WIREGUARD_SUBNET", "",
       "WIREGUARD_SUBNET is empty: every ip route replace would fail; set it "
       "to the remote network as address/length, like 10.8.0.0/16; not "
       "starting",
       3},
      {"WIREGUARD_SUBNET", "10.8.0.0/16 ",
       "WIREGUARD_SUBNET='10.8.0.0/16 ' is not address/length: every ip "
       "route replace would fail; write the remote network as "
       "address/length, like 10.8.0.0/16; not starting",
       3},
      {"WIREGUARD_PRIVATE_IP", "10.8.0.1/24",
       "WIREGUARD_PRIVATE_IP='10.8.0.1/24' is not an address: every ip route "
       "replace would fail (Invalid prefsrc address); write it without the "
       "prefix length, 10.8.0.1; not starting",
       3},
      {"WIREGUARD_ROUTES_MTU", "",
       "WIREGUARD_ROUTES_MTU is empty: every ip route replace would fail on "
       "a missing mtu value; remove the line for the default 1200, or give a "
       "number like 1420; not starting",
       3},
      {"WIREGUARD_ROUTES_MTU", "lock 14OO",
       "WIREGUARD_ROUTES_MTU='lock 14OO' has no MTU from 68 to 65535: every "
       "ip route replace would fail; write a number like 1420, or lock 1420; "
       "not starting",
       3},
      {"WIREGUARD_ROUTES_MTU", "70000",
       "WIREGUARD_ROUTES_MTU='70000' has no MTU from 68 to 65535: every ip "
       "route replace would fail; write a number like 1420, or lock 1420; "
       "not starting",
       3},
      {"SHELL_CMD", "bsh",
       "SHELL_CMD='bsh' names no executable file in PATH: no command can run; "
       "name a bash-compatible shell by its full path, like /usr/bin/bash; "
       "not starting",
       3},
      {"SHELL_CMD", "/dev/null",
       "SHELL_CMD='/dev/null' names no executable file: no command can "
       "run; name a bash-compatible shell by its full path, like "
       "/usr/bin/bash; not starting",
       3},
      {"LANEFOLD_METRICS_FILE", "lanefold.prom",
       "LANEFOLD_METRICS_FILE='lanefold.prom' is not an absolute path: name "
       "the file from /, like /var/lib/prometheus/node-exporter/"
       "lanefold.prom, or unset it; not starting",
       3},
      // A misspelt name: said with the nearest one, and ignored.
      {"LANEFOLD_PROBE", "native",
       "LANEFOLD_PROBE is not a variable lanefold reads, and is ignored; the "
       "nearest it reads is LANEFOLD_PROBES",
       0},
      {"WIREGUARD_SUBNETS", "10.9.0.0/16",
       "WIREGUARD_SUBNETS is not a variable lanefold reads, and is ignored; "
       "the nearest it reads is WIREGUARD_SUBNET",
       0},
      {"LANEFOLD_PROBES", "Native",
       "LANEFOLD_PROBES='Native' is not a value it takes: native (probes "
       "in-process) or shell (the default: the shell commands); probing with "
       "the shell commands",
       0},
      {"LANEFOLD_FAST_WITHDRAW", "yes",
       "LANEFOLD_FAST_WITHDRAW='yes' is not a value it takes: 1 turns fast "
       "withdrawal on, 0 leaves it off; it stays off",
       0},
      {"LANEFOLD_METRICS_FILE", "/dev/null",
       "LANEFOLD_METRICS_FILE='/dev/null' is a character device, not a "
       "regular file: the metrics file is replaced at every cycle; name a "
       "file of its own, like /var/lib/prometheus/node-exporter/"
       "lanefold.prom, or unset it; not starting",
       3},
      {"LANEFOLD_METRICS_FILE", shared.File("fifo"),
       "LANEFOLD_METRICS_FILE='" + shared.File("fifo") +
           "' is a FIFO, not a regular file: the metrics file is replaced at "
           "every cycle; name a file of its own, like "
           "/var/lib/prometheus/node-exporter/lanefold.prom, or unset it; not "
           "starting",
       3},
      {"LANEFOLD_PROBE_INTERVAL_MS", "5",
       "LANEFOLD_PROBE_INTERVAL_MS='5' is not a whole number from 10 to 60000 "
       "(milliseconds between a tunnel's echoes); not starting",
       3, "native"},
      {"LANEFOLD_DOWN_AFTER", "three",
       "LANEFOLD_DOWN_AFTER='three' is not a whole number from 1 to 100 "
       "(missed echoes in a row that take a tunnel down); not starting",
       3, "native"},
      {"LANEFOLD_PROBE_INTERVAL_MS", "100",
       "LANEFOLD_PROBE_INTERVAL_MS='100' is for native probes "
       "(LANEFOLD_PROBES=native); the shell probes keep their cycle and "
       "ignore it",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    TempDir dir;
    std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
    env["SHELL_CMD"] = RecordingShell(dir);
    env[c.name] = c.value;
    if (*c.probes != '\0') env["LANEFOLD_PROBES"] = c.probes;
    Daemon d(dir, env);
    if (c.status == 0) {
      ASSERT_TRUE(d.WaitForOutput(StartPrefix(), 10)) << d.Output();
      d.Signal(SIGTERM);
    }
    EXPECT_EQ(d.WaitExit(10), c.status);
    const std::vector<std::string> all = testing::LogMessages(d.Output());
    // The problem first, then (when it starts) the start line.
    std::vector<std::string> before;
    for (const std::string& m : all) {
      if (m.rfind(StartPrefix(), 0) == 0) break;
      before.push_back(m);
    }
    EXPECT_EQ(before, c.line.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.line});
    if (c.status == 3) {
      EXPECT_EQ(before.size(), all.size()) << "no start line";
      EXPECT_FALSE(std::filesystem::exists(dir.File("commands")));
    } else {
      ASSERT_LT(before.size(), all.size());
      EXPECT_NE(all[before.size()].find(", source "), std::string::npos);
      EXPECT_EQ(all.back(), "Running DONE");
      EXPECT_NE(dir.Read("commands").find("echo "), std::string::npos);
    }
  }
}

// A tunnel file that lets wg-quick route the subnet itself is said at
// start, naming the file; one with Table = off is not.
TEST(ProcessSettingsTest, ATunnelFileWithoutTableOffIsSaid) {
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a", "wg.b"});
  dir.Write("etc/wg.a.conf", "[Peer]\nAllowedIPs = 10.1.0.2/32, 10.8.0.0/16\n");
  dir.Write("etc/wg.b.conf",
            "[Interface]\nTable = off\n[Peer]\nAllowedIPs = 10.8.0.0/16\n");
  Daemon d(dir, env);
  ASSERT_TRUE(d.WaitForOutput("tunnel wg.a appeared", 10)) << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_TRUE(Said(d.Output(), "tunnel file " + dir.File("etc/wg.a.conf") +
                                   ": its peers' AllowedIPs cover "
                                   "10.8.0.0/16 and it has no Table = off"))
      << d.Output();
  EXPECT_EQ(CountOf(d.Output(), "tunnel file "), 1) << d.Output();
}

// An MTU with more words is said at start and still goes into the command
// as the text it always was.
TEST(ProcessSettingsTest, AnMtuWithMoreWordsKeepsItsCommand) {
  TempDir dir;
  std::map<std::string, std::string> env = FakeHostEnv(dir, {"wg.a"});
  env["WIREGUARD_ROUTES_MTU"] = "1400 advmss 1360";
  env["SHELL_CMD"] = RecordingShell(dir);
  Daemon d(dir, env);
  ASSERT_TRUE(PollUntil([&] { return !dir.Read("routes.log").empty(); }, 20))
      << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(10), 0);
  EXPECT_NE(
      dir.Read("commands")
          .find("ip route replace 10.8.0.0/16 proto static scope global src "
                "10.8.0.1 mtu 1400 advmss 1360 nexthop dev wg.a weight 256\n"),
      std::string::npos)
      << dir.Read("commands");
  EXPECT_TRUE(Said(d.Output(), "is more than an MTU")) << d.Output();
}

}  // namespace
}  // namespace lanefold
