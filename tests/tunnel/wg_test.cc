/*
 * Covers the path from configuration files to tunnel readings. ListWgInterfaces turns file names
 * in the directory set through kEnvEtcDir into tunnel names; initInterfaces takes that list and
 * runs one echo command for each name; the probe functions read an address, a handshake age and a
 * round trip for one tunnel. Settings come from the environment, so a ScopedEnv has to be in place
 * before the call it is meant for. Fake runners show which commands were built, and the real shell
 * is used where quoting has to hold.
 */
#include "tunnel/wg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "host/env.h"
#include "test_util.h"
#include "tunnel/glob.h"
#include "tunnel/probe_text.h"

namespace lanefold {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using V = std::vector<std::string>;
using testing::Fail;
using testing::FakeClock;
using testing::FakeRunner;
using testing::Ok;

TEST(ListWgInterfacesTest, NamesOrderAndFilter) {
  TempDir dir;
  // A name counts if it matches *.*.conf, and a leading dot is matched too: wg0.conf, .conf and
  // wg.a.conf.bak drop out, .wg.c.conf stays. Only one .conf is taken off, so x.conf.conf gives
  // x.conf.
  for (const char* f : {"wg.b.conf", "wg.a2.conf", "wg.a10.conf", "wg.a.conf",
                        "wg.a-x.conf", "WG.z.conf", "wg0.conf", "x.conf.conf",
                        ".wg.c.conf", ".conf", "wg.a.conf.bak", "é.x.conf"}) {
    dir.Write(f, "");
  }
  mkdir(dir.File("a.b.conf").c_str(), 0755);  // directories count by name
  symlink("/nonexistent", dir.File("l.k.conf").c_str());
  ScopedEnv etc(kEnvEtcDir, dir.path());
  // The order is by the bytes of the whole file name, before .conf is taken off. That puts wg.a-x
  // before wg.a, since the hyphen (0x2d) sorts below the dot (0x2e) in wg.a.conf; sorting the
  // shortened names would swap them. Likewise wg.a10 comes before wg.a2, and é, whose bytes are
  // above ASCII, comes last.
  EXPECT_EQ(ListWgInterfaces(),
            (V{".wg.c", "WG.z", "a.b", "l.k", "wg.a-x", "wg.a", "wg.a10",
               "wg.a2", "wg.b", "x.conf", "é.x"}));
}

TEST(ListWgInterfacesTest, DirectorySetting) {
  TempDir dir;
  dir.Write("wg.a.conf", "");
  mkdir(dir.File("d1").c_str(), 0755);
  mkdir(dir.File("d2").c_str(), 0755);
  // Hidden, so that [d.]* can show that a pattern also matches directories with a leading dot:
  // .h1, d1 and d2 are searched in that order.
  mkdir(dir.File(".h1").c_str(), 0755);
  dir.Write("d1/b.b.conf", "");
  dir.Write("d1/a.a.conf", "");
  dir.Write("d2/a.a.conf", "");
  dir.Write(".h1/h.h.conf", "");
  dir.Write("plain", "");
  struct Case {
    std::string etc;
    V want;
  } cases[] = {
      {dir.path(), {"wg.a"}},
      {dir.path() + "/", {"wg.a"}},
      {dir.path() + "//", {"wg.a"}},
      {dir.File("missing"), {}},
      {dir.File("plain"), {}},  // not a directory
      // Pattern characters expand; each directory adds its own sorted
      // matches, so a name found twice is listed twice.
      {dir.File("d?"), {"a.a", "b.b", "a.a"}},
      {dir.File("[d.]*"), {"h.h", "a.a", "b.b", "a.a"}},
      // A trailing slash on a directory with pattern characters changes
      // nothing either.
      {dir.File("d?") + "/", {"a.a", "b.b", "a.a"}},
      {dir.File("d?") + "//", {"a.a", "b.b", "a.a"}},
      {dir.File("[d.]*/"), {"h.h", "a.a", "b.b", "a.a"}},
      {dir.path() + "//d1", {"a.a", "b.b"}},
      {dir.File("d[12"), {}},  // malformed
      {dir.File("d1\\"), {}},  // trailing escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.etc);
    ScopedEnv etc(kEnvEtcDir, c.etc);
    EXPECT_EQ(ListWgInterfaces(), c.want);
  }
}

TEST(ListWgInterfacesTest, EmptyDirectorySettingSearchesTheRoot) {
  // Set but empty is not unset: "/*.*.conf" is searched, not /etc/wireguard.
  std::vector<std::string> want;
  // What the root holds differs between machines, so the expected list is built from it rather
  // than written down.
  for (const auto& e : std::filesystem::directory_iterator("/")) {
    std::string name = e.path().filename().string();
    if (MatchComponent("*.*.conf", name))
      want.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(want.begin(), want.end());
  ScopedEnv etc(kEnvEtcDir, "");
  EXPECT_EQ(ListWgInterfaces(), want);
}

TEST(InitInterfacesTest, OneEchoPerTunnelAndFailuresLogged) {
  TempDir dir;
  dir.Write("wg.b.conf", "");
  dir.Write("wg.a.conf", "");
  ScopedEnv etc(kEnvEtcDir, dir.path());
  ScopedEnv reload(kEnvQuickReloadPath, std::nullopt);

  testing::FakeRunner ok_runner(
      [](const std::string&) { return testing::Ok("x\n"); });
  {
    LogCapture log;
    EXPECT_TRUE(initInterfaces(ok_runner, ListWgInterfaces).ok());
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(ok_runner.commands,
            (V{"echo /opt/tandrel/bin/wg-quick-up-reload wg.a",
               "echo /opt/tandrel/bin/wg-quick-up-reload wg.b"}));

  // Only wg.b fails, and the error returned names no tunnel: the reason is found in the log alone.
  testing::FakeRunner bad_runner([](const std::string& c) {
    if (c.find("wg.a") != std::string::npos) return testing::Ok();
    return testing::Fail("exit status 2", "boom\n");
  });
  LogCapture log;
  Error err = initInterfaces(bad_runner, ListWgInterfaces);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "Some errors during wg interfaces init.");
  // The standard error goes in whole: its line feed comes before writeLog's.
  EXPECT_EQ(log.messages(), (V{"ERR exit status 2: boom\n"}));
}

TEST(InitInterfacesTest, ShellThatCannotStartLogsEveryTunnel) {
  TempDir dir;
  dir.Write("wg.b.conf", "");
  dir.Write("wg.a.conf", "");
  ScopedEnv etc(kEnvEtcDir, dir.path());
  ScopedEnv shell(kEnvShellCmd, "/nonexistent/sh");
  LogCapture log;
  EXPECT_TRUE(initInterfaces(*ShellRunner(), ListWgInterfaces).failed());
  // Nothing was written to standard error, so the line ends after the colon and space. It is
  // expected twice: a failed start for wg.a does not stop wg.b from being tried.
  const std::string line =
      "ERR fork/exec /nonexistent/sh: no such file or directory: ";
  EXPECT_EQ(log.messages(), (V{line, line}));
}

TEST(InitInterfacesTest, NoTunnelsRunsNothing) {
  // A missing directory gives an empty list, which counts as success.
  ScopedEnv etc(kEnvEtcDir, "/nonexistent-lanefold");
  testing::FakeRunner runner;
  LogCapture log;
  EXPECT_TRUE(initInterfaces(runner, ListWgInterfaces).ok());
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(log.lines().empty());
}

// Runs the start-up pass through the real shell with `dir` as the working
// directory, so a command that ran would leave its file there.
Error InitInterfacesIn(const TempDir& dir) {
  char old_cwd[4096];
  if (getcwd(old_cwd, sizeof old_cwd) == nullptr) {
    // ADD_FAILURE and a return, because the ASSERT macros of GoogleTest need a function returning
    // void.
    ADD_FAILURE() << "getcwd failed";
    return Error::New("getcwd");
  }
  if (chdir(dir.path().c_str()) != 0) {
    ADD_FAILURE() << "chdir " << dir.path() << " failed";
    return Error::New("chdir");
  }
  LogCapture log;
  Error err = initInterfaces(*ShellRunner(), ListWgInterfaces);
  // The working directory belongs to the whole process, so it is put back before returning, also
  // when initInterfaces failed; the tests after this one would otherwise run inside a temporary
  // directory.
  EXPECT_EQ(chdir(old_cwd), 0);
  return err;
}

TEST(InitInterfacesTest, HostileFileNameRunsNothing) {
  TempDir dir;
  TempDir etc_dir;
  const std::string marker = dir.File("pwned");
  // A file name cannot hold a slash, so the command in it can only touch a relative path. That is
  // why the pass runs with dir as its working directory, apart from etc_dir: the marker would
  // appear in dir.
  etc_dir.Write("a.b;touch " + std::string("pwned") + ";.conf", "");
  etc_dir.Write("c.d$(touch pwned).conf", "");
  ScopedEnv etc(kEnvEtcDir, etc_dir.path());
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  EXPECT_TRUE(InitInterfacesIn(dir).ok());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The reload path is only echoed: whatever it holds, the shell runs nothing
// else, and a plain path keeps today's command bytes.
TEST(InitInterfacesTest, ReloadPathIsEchoedNeverRun) {
  struct Case {
    std::string path;
    std::string command;  // for the tunnel wg.a
  };
  // The path is split at blanks and line feeds, each word is quoted on its own when it needs it,
  // and the words are joined by single spaces. So /x > pwned becomes echo /x '>' pwned wg.a, where
  // > is a plain argument and no redirection. An empty path is used as it is, not replaced by the
  // built-in one, which leaves two spaces after echo.
  const std::vector<Case> cases = {
      {"/opt/x/reload", "echo /opt/x/reload wg.a"},
      {"", "echo  wg.a"},
      {"/opt/x/reload; touch pwned", "echo '/opt/x/reload;' touch pwned wg.a"},
      {"$(touch pwned)", "echo '$(touch' 'pwned)' wg.a"},
      {"`touch pwned`", "echo '`touch' 'pwned`' wg.a"},
      {"/x|touch pwned", "echo '/x|touch' pwned wg.a"},
      {"/x && touch pwned", "echo /x '&&' touch pwned wg.a"},
      {"/x\ntouch pwned", "echo /x touch pwned wg.a"},
      {"/x > pwned", "echo /x '>' pwned wg.a"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TempDir etc_dir;
    etc_dir.Write("wg.a.conf", "");
    ScopedEnv etc(kEnvEtcDir, etc_dir.path());
    ScopedEnv reload(kEnvQuickReloadPath, c.path);
    ScopedEnv shell(kEnvShellCmd, std::nullopt);

    // First the exact text through a recorder, then the same setting through the real shell, which
    // would show a quoting mistake that the expected text shares.
    testing::FakeRunner recorder;
    ASSERT_TRUE(initInterfaces(recorder, ListWgInterfaces).ok());
    EXPECT_EQ(recorder.commands, V{c.command}) << c.path;

    EXPECT_TRUE(InitInterfacesIn(dir).ok()) << c.path;
    EXPECT_FALSE(std::filesystem::exists(dir.File("pwned"))) << c.path;
  }
}

TEST(GetProbeTest, Outcomes) {
  const std::string link = LinkCheckCommand("wg.a");
  struct Case {
    const char* name;
    bool link_ok;
    CommandResult allowed;
    std::string want;
    size_t commands;
  } cases[] = {
      {"link down", false, Ok("10.1.0.2\n"), "", 1},
      {"query fails", true, Fail("exit status 1"), "", 2},
      {"no /32", true, Ok(""), "", 2},
      {"one", true, Ok("10.1.0.2\n"), "10.1.0.2", 2},
      {"two", true, Ok("10.1.0.2\n10.1.0.3\n"), "10.1.0.2\n10.1.0.3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner([&](const std::string& cmd) {
      if (cmd == link) return c.link_ok ? Ok() : Fail("exit status 1");
      return c.allowed;
    });
    EXPECT_EQ(GetProbe(runner, "wg.a"), c.want);
    EXPECT_EQ(runner.commands.size(), c.commands);
  }
}

// A refused address decides before the pings: the probe's commands are
// those of the probe until then, in their order, and no ping runs; the
// handshake's age is read as before. Any other address is probed with the
// same five commands as always.
TEST(ShellProbeTest, ARefusedAddressIsNeverPinged) {
  struct Case {
    const char* addr;
    const char* refused;
  } cases[] = {
      {"10.1.0.2", ""},
      {"0.0.0.0", "0.0.0.0 is the unspecified address"},
      {"127.0.0.1", "127.0.0.1 is a loopback address"},
      {"224.0.0.5", "224.0.0.5 is a multicast address"},
      {"10.8.0.1", "10.8.0.1 is an address of this host"},
      // The address pinged is the lowest: that one decides.
      {"10.8.0.1\n10.9.0.1", "10.8.0.1 is an address of this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    FakeClock clock;
    testing::FakeProbeHost host;
    host.clock = &clock;
    host.tunnels["wg.a"].addr = c.addr;
    host.tunnels["wg.a"].rtt_ms = "0.04";
    testing::FakeLocalAddresses local;
    local.addresses = {"10.8.0.1", "10.9.0.1"};
    const ProbeReading p = ShellProbe(host, clock, "wg.a", &local);
    V want = {LinkCheckCommand("wg.a"), AllowedIpsCommand("wg.a"),
              HandshakeCommand("wg.a")};
    if (*c.refused == '\0') {
      want.push_back(PingCommand("wg.a", ProbeTarget(c.addr)));
      want.push_back(want.back());
    }
    EXPECT_EQ(host.commands, want);
    EXPECT_EQ(p.refused, c.refused);
    // A refused address is still reported: hasAddress and target are set, and only the round trip
    // stays -1. The row that is pinged reads 0.04 ms twice, so its mean is 40 microseconds.
    EXPECT_TRUE(p.hasAddress);
    EXPECT_EQ(p.target, ProbeTarget(c.addr));
    EXPECT_EQ(p.age, 10);
    EXPECT_EQ(p.rtt, *c.refused == '\0' ? 40 : -1);
  }
}

TEST(GetProbeTest, RealShellTurnsAllowedIpsIntoAddresses) {
  // A fake `wg` first on PATH, run by real bash through the real template.
  testing::TempDir dir;
  dir.Write("wg",
            "#!/bin/sh\n"
            "printf 'KEY1=\\t10.1.0.2/32 10.8.0.0/16\\nKEY2=\\t10.1.0.3/32 "
            "fd00::/32\\n'\n",
            0755);
  dir.Write("ip", "#!/bin/sh\nexit 0\n", 0755);
  testing::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  testing::ScopedEnv shell(kEnvShellCmd, std::nullopt);
  EXPECT_EQ(GetProbe(*ShellRunner(), "wg.a"), "10.1.0.2\n10.1.0.3\nfd00::");
}

TEST(GetHandshakeAgeTest, Outcomes) {
  FakeClock clock;
  clock.wall = 1'700'000'000;
  struct Case {
    const char* name;
    CommandResult result;
    // An age that cannot be told is -1: a time of 0, no line, more than one line, or a failed
    // command. In the last row the subtraction goes past int64_t, so the expected value is worked
    // out in uint64_t, where 1700000000 + 2^63 is well defined, and cast back.
    int64_t want;
  } cases[] = {
      {"one peer", Ok("1699999970\n"), 30},
      {"never", Ok("0\n"), -1},
      {"two peers", Ok("1699999970\n1699999960\n"), -1},
      {"no peers", Ok(""), -1},
      {"runner error", Fail("exit status 1"), -1},
      {"future", Ok("1700003600\n"), -3600},
      {"extreme", Ok("-9223372036854775808\n"),
       // wraps in two's complement
       static_cast<int64_t>(uint64_t{1'700'000'000} + (uint64_t{1} << 63))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner([&](const std::string&) { return c.result; });
    EXPECT_EQ(getHandshakeAge(runner, clock, "wg.a"), c.want);
    EXPECT_EQ(runner.commands,
              std::vector<std::string>{HandshakeCommand("wg.a")});
  }
}

TEST(ProbeRttTest, ReadingsTable) {
  struct Case {
    std::vector<CommandResult> attempts;
    int64_t want;
  } cases[] = {
      {{Ok("23.4\n"), Ok("24.1\n")}, 23750},
      {{Ok("0.3\n"), Ok("0.6\n")}, 449},
      {{Ok("1.005\n"), Ok("\n")}, 1004},
      {{Fail("exit status 1"), Ok("1.005\n")}, 1004},
      {{Ok("0.043\n"), Ok("")}, 43},
      {{Ok("\n"), Ok("\n")}, -1},
      {{Ok("1.2.3\n"), Ok("5\n5\n")}, -1},
      {{Ok("0\n"), Ok("0\n")}, 0},
      {{Ok(std::string(400, '9') + "\n"), Ok("1\n")},
       std::numeric_limits<int64_t>::max()},
      {{Ok("9300000000000000\n"), Ok("\n")},
       std::numeric_limits<int64_t>::max()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Answers go out in the order of the pings, so each row needs two attempts, the number
    // probeRtt sends whatever the first one gave.
    size_t n = 0;
    FakeRunner runner(
        [&](const std::string&) { return cases[i].attempts[n++]; });
    // A failed or unreadable ping is left out of the mean: with a single reading of 1.005 the sum
    // is divided by one, giving 1004 after the fraction is cut.
    EXPECT_EQ(probeRtt(runner, "wg.a", "10.1.0.2"), cases[i].want);
    ASSERT_EQ(runner.commands.size(), 2u);
    EXPECT_EQ(runner.commands[0], PingCommand("wg.a", "10.1.0.2"));
    EXPECT_EQ(runner.commands[1], runner.commands[0]);
  }
}

TEST(ProbeRttTest, OnlyTheProbeTargetIsPinged) {
  for (const char* probe :
       {"10.1.0.2\n10.1.0.3;reboot", "10.1.0.3;reboot\n10.1.0.2",
        "10.1.0.3\n10.1.0.2"}) {
    SCOPED_TRACE(probe);
    FakeRunner runner([](const std::string&) { return Ok("1\n"); });
    probeRtt(runner, "wg.a", probe);
    ASSERT_EQ(runner.commands.size(), 2u);
    EXPECT_EQ(runner.commands[0], PingCommand("wg.a", "10.1.0.2"));
    EXPECT_EQ(runner.commands[1], runner.commands[0]);
  }
}

}  // namespace
}  // namespace lanefold
