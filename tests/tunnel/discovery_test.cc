/*
 * Checks how the directory setting becomes a list of tunnel names, and how that list becomes one
 * shell command per tunnel. The tests fill a temporary directory, set kEnvEtcDir for the scope,
 * and then call ListWgInterfaces directly or hand it to initInterfaces with a runner. Fake runners
 * record the command text or choose the result, while ShellRunner shows what a real shell does
 * with the same text. LogCapture holds the per-tunnel failures, since the returned Error carries
 * only a general message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/env.h"
#include "test_util.h"
#include "tunnel/glob.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using V = std::vector<std::string>;

TEST(ListWgInterfacesTest, NamesOrderAndFilter) {
  TempDir dir;
  // A name needs a dot before its ".conf" ending, so "wg0.conf" and ".conf" drop out, as does
  // "wg.a.conf.bak", which ends differently.
  for (const char* f : {"wg.b.conf", "wg.a2.conf", "wg.a10.conf", "wg.a.conf",
                        "wg.a-x.conf", "WG.z.conf", "wg0.conf", "x.conf.conf",
                        ".wg.c.conf", ".conf", "wg.a.conf.bak", "é.x.conf"}) {
    dir.Write(f, "");
  }
  mkdir(dir.File("a.b.conf").c_str(), 0755);  // directories count by name
  // The link's target does not exist, yet "l.k" is still expected: an entry counts by its name
  // alone.
  symlink("/nonexistent", dir.File("l.k.conf").c_str());
  ScopedEnv etc(kEnvEtcDir, dir.path());
  // The order is that of the full file names, compared as bytes. "wg.a-x.conf" precedes
  // "wg.a.conf" because '-' (0x2D) sorts below '.' (0x2E); sorting after cutting ".conf" would put
  // "wg.a" first. "é" comes last since its first UTF-8 byte is above ASCII.
  EXPECT_EQ(ListWgInterfaces(),
            (V{".wg.c", "WG.z", "a.b", "l.k", "wg.a-x", "wg.a", "wg.a10",
               "wg.a2", "wg.b", "x.conf", "é.x"}));
}

TEST(ListWgInterfacesTest, DirectorySetting) {
  TempDir dir;
  dir.Write("wg.a.conf", "");
  mkdir(dir.File("d1").c_str(), 0755);
  mkdir(dir.File("d2").c_str(), 0755);
  // "[d.]*" must reach this directory, so a leading dot needs no special pattern. It sorts before
  // d1 and d2, which puts "h.h" first.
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
    // A setting that is missing, malformed or not a directory gives an empty list, the same as a
    // directory without matches.
    EXPECT_EQ(ListWgInterfaces(), c.want);
  }
}

TEST(ListWgInterfacesTest, EmptyDirectorySettingSearchesTheRoot) {
  // Set but empty is not unset: "/*.*.conf" is searched, not /etc/wireguard.
  std::vector<std::string> want;
  // The test cannot choose what the root holds, so it works out the expected names from the real
  // entries.
  for (const auto& e : std::filesystem::directory_iterator("/")) {
    std::string name = e.path().filename().string();
    // Any match has at least the six characters of "..conf", so taking off the five of ".conf"
    // cannot underflow.
    if (MatchComponent("*.*.conf", name))
      want.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(want.begin(), want.end());
  ScopedEnv etc(kEnvEtcDir, "");
  EXPECT_EQ(ListWgInterfaces(), want);
}

TEST(MatchComponentTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*.conf", "a.b.conf", true},
      {"*.*.conf", ".conf", false},
      {"*.*.conf", "..conf", true},
      {"*.*.conf", "wg0.conf", false},
      {"?", "é", true},
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    // Matching is only tried on a pattern that passed validation; the ASSERT ends the test
    // otherwise.
    ASSERT_TRUE(ValidPattern(c.pattern));
    EXPECT_EQ(MatchComponent(c.pattern, c.name), c.match);
  }
  for (const char* bad : {"[", "[]", "[a", "[a-", "[a-]", "\\", "x[^]"}) {
    EXPECT_FALSE(ValidPattern(bad)) << bad;
  }
}

TEST(InitInterfacesTest, OneEchoPerTunnelAndFailuresLogged) {
  TempDir dir;
  dir.Write("wg.b.conf", "");
  dir.Write("wg.a.conf", "");
  ScopedEnv etc(kEnvEtcDir, dir.path());
  // With the variable unset, the commands below must carry the built-in reload path.
  ScopedEnv reload(kEnvQuickReloadPath, std::nullopt);

  testing::FakeRunner ok_runner(
      [](const std::string&) { return testing::Ok("x\n"); });
  {
    // The inner block ends this capture before the second one further down begins.
    LogCapture log;
    EXPECT_TRUE(initInterfaces(ok_runner, ListWgInterfaces).ok());
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(ok_runner.commands,
            (V{"echo /opt/tandrel/bin/wg-quick-up-reload wg.a",
               "echo /opt/tandrel/bin/wg-quick-up-reload wg.b"}));

  // Only wg.b fails, so a single failure among successes must still make the whole call fail.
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
  const std::string line =
      "ERR fork/exec /nonexistent/sh: no such file or directory: ";
  // Two equal lines show that the first failure does not stop the loop. Each ends in ": " because
  // a shell that never started left no standard error to append.
  EXPECT_EQ(log.messages(), (V{line, line}));
}

TEST(InitInterfacesTest, NoTunnelsRunsNothing) {
  ScopedEnv etc(kEnvEtcDir, "/nonexistent-lanefold");
  testing::FakeRunner runner;
  LogCapture log;
  // A directory that does not exist means no tunnels, which is a success and not an error.
  EXPECT_TRUE(initInterfaces(runner, ListWgInterfaces).ok());
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(InitInterfacesTest, HostileFileNameRunsNothing) {
  TempDir dir;
  TempDir etc_dir;
  const std::string marker = dir.File("pwned");
  // Both names fit "*.*.conf", so they are listed and do reach the command line.
  etc_dir.Write("a.b;touch " + std::string("pwned") + ";.conf", "");
  etc_dir.Write("c.d$(touch pwned).conf", "");
  ScopedEnv etc(kEnvEtcDir, etc_dir.path());
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // A file name cannot hold a slash, so a "touch" run from one would write to the working
  // directory. Moving there makes the marker file show whether that happened.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LogCapture log;
  Error err = initInterfaces(*ShellRunner(), ListWgInterfaces);
  // The old directory is restored before the expectations, so later tests start where they should.
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The reload path is only echoed: whatever it holds, the shell runs nothing
// else, and a plain path keeps today's command bytes.
TEST(InitInterfacesTest, ReloadPathIsEchoedNeverRun) {
  struct Case {
    std::string path;
    std::string command;  // for the tunnel wg.a
  };
  // The path is split at white space and each word is quoted only if it needs it. "/x && touch
  // pwned" gives four words, of which only '&&' is quoted; a line feed becomes a plain space, and
  // an empty path leaves two spaces after "echo".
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

    // The recorder pins the exact command text first; the real shell then runs the same case to
    // show its effect.
    testing::FakeRunner recorder;
    ASSERT_TRUE(initInterfaces(recorder, ListWgInterfaces).ok());
    EXPECT_EQ(recorder.commands, V{c.command}) << c.path;

    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log;
    Error err = initInterfaces(*ShellRunner(), ListWgInterfaces);
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_TRUE(err.ok()) << c.path;
    EXPECT_FALSE(std::filesystem::exists(dir.File("pwned"))) << c.path;
  }
}

}  // namespace
}  // namespace lanefold
