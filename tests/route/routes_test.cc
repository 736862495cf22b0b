#include "route/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "host/env.h"
#include "host/quote.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::ScopedEnv;

RouteInferface Rec(std::string name, bool up, int64_t weight, int64_t ok,
                   int64_t rtt, int64_t age) {
  RouteInferface r;
  r.Interface = std::move(name);
  r.Up = up;
  r.Weight = weight;
  r.Ok = ok;
  r.ProbeRtt = rtt;
  r.Age = age;
  return r;
}

RouteTable Table(std::vector<RouteInferface> recs) {
  RouteTable t;
  for (auto& r : recs) t[r.Interface] = r;
  return t;
}

TEST(ApplyEcmpWeightsTest, ExampleCommandAndLine) {
  ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
  RouteTable t =
      Table({Rec("wgc", false, 0, 0, -1, 0), Rec("wga", true, 64, 5, 21000, 7),
             Rec("wgb", true, 256, 9, 18000, 41)});
  FakeRunner runner;
  LogCapture log;
  EXPECT_TRUE(ApplyEcmpWeights(runner, "10.8.0.0/16", "10.8.0.1", t).ok());
  EXPECT_EQ(runner.commands,
            std::vector<std::string>{
                "ip route replace 10.8.0.0/16 proto static scope global src "
                "10.8.0.1 mtu 1200 nexthop dev wgb weight 256 nexthop dev wga "
                "weight 64"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log.lines()[0],
      std::regex("\\[lanefold\\] \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                 "<wgb: up, rtt=18ms, weight=256, age=41> <wga: up, rtt=21ms, "
                 "weight=64, age=7> <wgc: down>\n")))
      << log.lines()[0];
}

// The lab reads route changes from the daemon's output with shell readers
// of its own; they must take the lines as the daemon writes them, and only
// those.
TEST(ApplyEcmpWeightsTest, TheLabsReadersTakeTheLinesAsWritten) {
  RouteTable t =
      Table({Rec("wgc", false, 0, 0, -1, 0), Rec("wga", true, 64, 5, 21000, 7),
             Rec("wgb", true, 256, 9, 18000, 41)});
  FakeRunner runner;
  testing::TempDir dir;
  {
    LogCapture log;
    EXPECT_TRUE(ApplyEcmpWeights(runner, "s", "i", t).ok());
    writeLog("Running DONE");
    std::string text;
    for (const std::string& l : log.lines()) text += l;
    dir.Write("daemon.log", text);
  }
  const std::string lib = LANEFOLD_SOURCE_DIR "/lab/lib.sh";
  CommandResult r =
      RunCommand("source " + ShellQuote(lib) + " && line=$(lab_change_lines " +
                     ShellQuote(dir.File("daemon.log")) +
                     ") && echo \"$line\" | wc -l && lab_change_hops \"$line\"",
                 false);
  ASSERT_TRUE(r.err.ok()) << r.err.text() << ": " << r.errout;
  EXPECT_EQ(r.out, "1\nwga 64\nwgb 256\nwgc down\n");
}

TEST(BuildRouteChangeTest, Table) {
  ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
  const std::string base =
      "ip route replace 10.8.0.0/16 proto static scope global src 10.8.0.1 "
      "mtu 1200";
  struct Case {
    const char* name;
    std::vector<RouteInferface> recs;
    std::string command_tail;
    std::string message;
  } cases[] = {
      {"empty table", {}, "", ""},
      {"none up",
       {Rec("a", false, 256, 0, -1, 0), Rec("b", false, 0, 0, -1, 0)},
       "",
       "<a: down> <b: down>"},
      {"rtt truncates toward zero",
       {Rec("a", true, 256, 9, 1999, 1), Rec("b", true, 64, 8, 999, 2),
        Rec("c", true, 0, 7, -1500, -1)},
       " nexthop dev a weight 256 nexthop dev b weight 64 nexthop dev c "
       "weight 0",
       "<a: up, rtt=1ms, weight=256, age=1> <b: up, rtt=0ms, weight=64, "
       "age=2> <c: up, rtt=-1ms, weight=0, age=-1>"},
      {"equal weight: larger Ok first",
       {Rec("a", true, 64, 3, 1000, 0), Rec("b", true, 64, 5, 1000, 0)},
       " nexthop dev b weight 64 nexthop dev a weight 64",
       "<b: up, rtt=1ms, weight=64, age=0> <a: up, rtt=1ms, weight=64, "
       "age=0>"},
      {"hostile name quoted in the command only",
       {Rec("x;reboot", true, 256, 3, 1000, 0)},
       " nexthop dev 'x;reboot' weight 256",
       "<x;reboot: up, rtt=1ms, weight=256, age=0>"},
      // The name holds a whole forged log line between two line feeds.
      {"forged line escaped in the line",
       {Rec("z.y: down>\n[lanefold] 2026-12-15 10:00:00 Running DONE\n<x",
            false, 0, 0, -1, 0)},
       "",
       "<z.y: down>\\x0a[lanefold] 2026-12-15 10:00:00 Running "
       "DONE\\x0a<x: down>"},
      {"control bytes and invalid UTF-8: raw in the quoted command",
       {Rec("a\x1b[2J\r\xff", true, 256, 3, 1000, 0)},
       " nexthop dev 'a\x1b[2J\r\xff' weight 256",
       "<a\\x1b[2J\\x0d\\xff: up, rtt=1ms, weight=256, age=0>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteChange ch = BuildRouteChange("10.8.0.0/16", "10.8.0.1", Table(c.recs));
    EXPECT_EQ(ch.command, base + c.command_tail);
    EXPECT_EQ(ch.message, c.message);
  }
}

// The ids of a subnet's nexthop objects: one block per IPv6 subnet as the
// kernel writes it, the same in every version (a daemon that chose another
// block after an upgrade would leave the old objects behind).
TEST(NexthopBlockForTest, Table) {
  const std::optional<uint32_t> g = NexthopBlockFor("fd20::/64");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 1021233664u);
  EXPECT_EQ((*g - kNexthopIdFloor) % kNexthopBlockSize, 0u);
  EXPECT_LT(*g + kNexthopBlockSize - 1, 1u << 31);
  struct Case {
    const char* subnet;
    bool same;  // the block of fd20::/64
    bool v6;
  } cases[] = {
      {"fd20:0:0::/64", true, true},
      {"FD20::/64", true, true},
      {"fd20::/0100", true, true},  // octal, as ip reads it
      {"fd20::/48", false, true},
      {"fd21::/64", false, true},
      {"10.8.0.0/16", false, false},
      {"::ffff:10.8.0.0/112", false, true},
      {"", false, false},
      {"not a subnet", false, false},
      {"fd20::/64 extra", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    const std::optional<uint32_t> b = NexthopBlockFor(c.subnet);
    EXPECT_EQ(b.has_value(), c.v6);
    if (b) {
      EXPECT_EQ(*b == *g, c.same);
    }
  }
}

// An IPv6 subnet's route: next hops as objects (one per up tunnel, its id
// from the tunnel's place in the table), the group with the weights in the
// multipath command's order, the route through the group, then the block's
// leftovers deleted.
TEST(BuildRouteChangeTest, Ipv6ThroughNexthopObjects) {
  ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
  const uint32_t g = *NexthopBlockFor("fd20::/64");
  auto id = [g](uint32_t slot) { return std::to_string(g + 1 + slot); };
  auto tail = [g](const std::string& keep) {
    return " && ip -6 route replace fd20::/64 proto static scope global src "
           "fd00::1 mtu 1200 nhid " +
           std::to_string(g) +
           " && { ip nexthop list | awk -v lo=" + std::to_string(g + 1) +
           " -v hi=" + std::to_string(g + 1023) + " -v keep=' " + keep +
           "' '$1 == \"id\" && $2 >= lo && $2 <= hi && index(keep, \" \" $2 "
           "\" \") == 0 { print $2 }' | while read -r id; do ip nexthop del "
           "id \"$id\"; done; true; } 2>/dev/null";
  };
  auto nh = [](const std::string& i, const std::string& dev) {
    return "ip -6 nexthop replace id " + i + " dev " + dev + " && ";
  };
  const std::string grp =
      "ip nexthop replace id " + std::to_string(g) + " group ";
  struct Case {
    const char* name;
    std::vector<RouteInferface> recs;
    std::string command;
  } cases[] = {
      {"one hop",
       {Rec("wg.a", true, 256, 3, 1000, 0)},
       nh(id(0), "wg.a") + grp + id(0) + ",256" + tail(id(0) + " ")},
      {"two hops, main second in the table",
       {Rec("wg.a", true, 64, 3, 1000, 0), Rec("wg.b", true, 256, 3, 900, 0)},
       nh(id(1), "wg.b") + nh(id(0), "wg.a") + grp + id(1) + ",256/" + id(0) +
           ",64" + tail(id(1) + " " + id(0) + " ")},
      {"three hops",
       {Rec("wg.a", true, 256, 3, 1000, 0), Rec("wg.b", true, 64, 5, 900, 0),
        Rec("wg.c", true, 64, 3, 900, 0)},
       nh(id(0), "wg.a") + nh(id(1), "wg.b") + nh(id(2), "wg.c") + grp + id(0) +
           ",256/" + id(1) + ",64/" + id(2) + ",64" +
           tail(id(0) + " " + id(1) + " " + id(2) + " ")},
      // A tunnel that goes down keeps its place: the others' ids stay.
      {"middle tunnel down",
       {Rec("wg.a", true, 256, 3, 1000, 0), Rec("wg.b", false, 0, 0, -1, 0),
        Rec("wg.c", true, 64, 3, 900, 0)},
       nh(id(0), "wg.a") + nh(id(2), "wg.c") + grp + id(0) + ",256/" + id(2) +
           ",64" + tail(id(0) + " " + id(2) + " ")},
      {"weights changed: the main moved",
       {Rec("wg.a", true, 64, 3, 1000, 0), Rec("wg.b", false, 0, 0, -1, 0),
        Rec("wg.c", true, 256, 3, 900, 0)},
       nh(id(2), "wg.c") + nh(id(0), "wg.a") + grp + id(2) + ",256/" + id(0) +
           ",64" + tail(id(2) + " " + id(0) + " ")},
      {"hostile name quoted",
       {Rec("x;reboot", true, 256, 3, 1000, 0)},
       nh(id(0), "'x;reboot'") + grp + id(0) + ",256" + tail(id(0) + " ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildRouteChange("fd20::/64", "fd00::1", Table(c.recs)).command,
              c.command);
  }
  // The line is the same as for an IPv4 subnet.
  const RouteTable t = Table(cases[3].recs);
  EXPECT_EQ(BuildRouteChange("fd20::/64", "fd00::1", t).message,
            BuildRouteChange("10.8.0.0/16", "10.8.0.1", t).message);
}

// The command as bash runs it, with an `ip` that records its arguments and
// lists a kernel's objects: the route goes in, and exactly the block's
// objects that the group does not use are deleted (not another block's, not
// the group, not one in use). A failed route leaves everything as it was
// and fails the command; a failed deletion does not.
TEST(BuildRouteChangeTest, Ipv6CommandRunsAndDeletesOnlyLeftovers) {
  ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
  const uint32_t g = *NexthopBlockFor("fd20::/64");
  auto id = [g](uint32_t n) { return std::to_string(g + n); };
  testing::TempDir dir;
  const std::string listing =
      "id " + id(0) + " group " + id(1) + ",256/" + id(3) + ",64\nid " + id(1) +
      " dev wg.a scope link\nid " + id(2) + " dev wg.b scope link\nid " +
      id(3) + " dev wg.c scope link\nid " + id(1023) +
      " dev wg.x scope link\nid " + id(1024) +
      " dev other scope link\nid 17 dev eth0 scope link\n";
  dir.Write("listing", listing);
  // ip: records each call; `nexthop list` prints the listing; fails a
  // route replace when FAIL_ROUTE is set and a deletion when FAIL_DEL is.
  dir.Write("ip",
            "#!/bin/bash\n"
            "echo \"$*\" >>\"$LOGF\"\n"
            "case \"$*\" in\n"
            "  'nexthop list') cat \"$LISTING\" ;;\n"
            "  *'route replace'*) [[ -z $FAIL_ROUTE ]] || { echo 'Error: "
            "nope' >&2; exit 2; } ;;\n"
            "  'nexthop del'*) [[ -z $FAIL_DEL ]] || { echo 'Error: gone' "
            ">&2; exit 2; } ;;\n"
            "esac\n",
            0755);
  const RouteTable t = Table({Rec("wg.a", true, 256, 3, 1000, 0),
                              Rec("wg.b", false, 0, 0, -1, 0),
                              Rec("wg.c", true, 64, 3, 900, 0)});
  const std::string command =
      BuildRouteChange("fd20::/64", "fd00::1", t).command;
  // The route's four calls, then the search for leftovers and their
  // deletion.
  const std::vector<std::string> route = {
      "-6 nexthop replace id " + id(1) + " dev wg.a",
      "-6 nexthop replace id " + id(3) + " dev wg.c",
      "nexthop replace id " + id(0) + " group " + id(1) + ",256/" + id(3) +
          ",64",
      "-6 route replace fd20::/64 proto static scope global src fd00::1 mtu "
      "1200 nhid " +
          id(0)};
  std::vector<std::string> cleaned = route;
  cleaned.insert(cleaned.end(), {"nexthop list", "nexthop del id " + id(2),
                                 "nexthop del id " + id(1023)});
  struct Case {
    const char* name;
    const char* env;
    bool ok;
    const std::vector<std::string>& calls;
  } cases[] = {
      {"route in, leftovers deleted", "", true, cleaned},
      {"route refused: nothing deleted", "FAIL_ROUTE=1 ", false, route},
      {"deletion fails: still a success", "FAIL_DEL=1 ", true, cleaned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("calls"));
    CommandResult r = RunCommand(
        std::string(c.env) + "LOGF=" + ShellQuote(dir.File("calls")) +
            " LISTING=" + ShellQuote(dir.File("listing")) +
            " PATH=" + ShellQuote(dir.path()) + ":\"$PATH\" bash -c " +
            ShellQuote(command),
        false);
    EXPECT_EQ(r.err.ok(), c.ok) << r.err.text() << ": " << r.errout;
    std::string want;
    for (const std::string& l : c.calls) want += l + "\n";
    EXPECT_EQ(dir.Read("calls"), want);
  }
}

TEST(ApplyEcmpWeightsTest, MtuSettingReadAtEveryCall) {
  RouteTable t = Table({Rec("a", true, 256, 3, 1000, 0)});
  FakeRunner runner;
  LogCapture log;
  {
    ScopedEnv mtu(kEnvRoutesMtu, "");
    EXPECT_TRUE(ApplyEcmpWeights(runner, "s", "i", t).ok());
  }
  {
    ScopedEnv mtu(kEnvRoutesMtu, "lock 1400");
    EXPECT_TRUE(ApplyEcmpWeights(runner, "s", "i", t).ok());
  }
  EXPECT_EQ(runner.commands[0],
            "ip route replace s proto static scope global src i mtu  nexthop "
            "dev a weight 256");
  EXPECT_EQ(runner.commands[1],
            "ip route replace s proto static scope global src i mtu lock 1400 "
            "nexthop dev a weight 256");
}

// Each setting, hostile or plain, in each of its three places of the route
// command, run through real bash against the fake host's `ip`: the command
// holds the setting's words quoted (plain words byte for byte, as they
// always went in), `ip` receives exactly those words as arguments, and
// nothing else runs: no marker file appears.
TEST(ApplyEcmpWeightsTest, SettingsReachIpAsWordsAndNothingElseRuns) {
  testing::TempDir dir;
  const testing::FakeHost host{dir.path()};
  host.Write({});
  ScopedEnv path("PATH", host.Env().at("PATH"));
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  ScopedEnv home("HOME", dir.path());
  const std::string m = dir.File("marker");
  // mkdtemp's names are letters and digits: the path is a plain word.
  ASSERT_EQ(ShellQuote(m), m);
  struct Case {
    std::string value;
    std::string quoted;  // as the command holds it
    std::vector<std::string> words;
  } cases[] = {
      // Plain: today's bytes.
      {"1200", "1200", {"1200"}},
      {"lock 1400", "lock 1400", {"lock", "1400"}},
      {"10.8.0.0/16", "10.8.0.0/16", {"10.8.0.0/16"}},
      {"10.8.0.1", "10.8.0.1", {"10.8.0.1"}},
      {"fd00:8::/64", "fd00:8::/64", {"fd00:8::/64"}},
      {"", "", {}},
      {" lock\t1400 ", " lock\t1400 ", {"lock", "1400"}},
      // Command separators, substitutions, pipes, redirections.
      {"1200; touch " + m, "'1200;' touch " + m, {"1200;", "touch", m}},
      {"1200;touch " + m, "'1200;touch' " + m, {"1200;touch", m}},
      {"1200 && touch " + m,
       "1200 '&&' touch " + m,
       {"1200", "&&", "touch", m}},
      {"1200 || touch " + m,
       "1200 '||' touch " + m,
       {"1200", "||", "touch", m}},
      {"1200 & touch " + m, "1200 '&' touch " + m, {"1200", "&", "touch", m}},
      {"1200 $(touch " + m + ")",
       "1200 '$(touch' '" + m + ")'",
       {"1200", "$(touch", m + ")"}},
      {"$(touch${IFS}" + m + ")",
       "'$(touch${IFS}" + m + ")'",
       {"$(touch${IFS}" + m + ")"}},
      {"1200 `touch " + m + "`",
       "1200 '`touch' '" + m + "`'",
       {"1200", "`touch", m + "`"}},
      {"`touch${IFS}" + m + "`",
       "'`touch${IFS}" + m + "`'",
       {"`touch${IFS}" + m + "`"}},
      {"1200|touch " + m, "'1200|touch' " + m, {"1200|touch", m}},
      {"1200 >" + m, "1200 '>" + m + "'", {"1200", ">" + m}},
      {"1200 > " + m, "1200 '>' " + m, {"1200", ">", m}},
      {"(touch " + m + ")", "'(touch' '" + m + ")'", {"(touch", m + ")"}},
      {"{touch," + m + "}", "'{touch," + m + "}'", {"{touch," + m + "}"}},
      // A line feed would end the command and start another.
      {"1200\ntouch " + m, "1200 touch " + m, {"1200", "touch", m}},
      {"1200\n\ntouch " + m + "\n",
       "1200  touch " + m + " ",
       {"1200", "touch", m}},
      // A comment would cut the next hops off.
      {"1200 # note", "1200 '#' note", {"1200", "#", "note"}},
      // Quotes, balanced or not, and a trailing backslash.
      {"'1200' \"1400\"",
       "''\\''1200'\\''' '\"1400\"'",
       {"'1200'", "\"1400\""}},
      {"1200'", "'1200'\\'''", {"1200'"}},
      {"\"1200", "'\"1200'", {"\"1200"}},
      {"1200\\", "'1200\\'", {"1200\\"}},
      // Expansions: globs, tilde, variables, arithmetic, history.
      {"*", "'*'", {"*"}},
      {"/*", "'/*'", {"/*"}},
      {"1?00", "'1?00'", {"1?00"}},
      {"[1]200", "'[1]200'", {"[1]200"}},
      {"~", "'~'", {"~"}},
      {"~/x", "'~/x'", {"~/x"}},
      {"$HOME", "'$HOME'", {"$HOME"}},
      {"${HOME}", "'${HOME}'", {"${HOME}"}},
      {"$((1+1))", "'$((1+1))'", {"$((1+1))"}},
      {"!!", "'!!'", {"!!"}},
      // Bytes that are not blanks for the shell stay inside their word.
      {"1200\r", "'1200\r'", {"1200\r"}},
      {"a\x01"
       "b",
       "'a\x01"
       "b'",
       {"a\x01"
        "b"}},
  };
  const RouteTable t = Table({Rec("wga", true, 256, 3, 1000, 0)});
  const char* kSlots[] = {"subnet", "source", "mtu"};
  LogCapture log;
  for (const Case& c : cases) {
    for (int slot = 0; slot < 3; ++slot) {
      SCOPED_TRACE(testing::Bytes(c.value) + " as " + kSlots[slot]);
      // An IPv6 subnet takes the command through nexthop objects, which
      // BuildRouteChangeTest.Ipv6* runs on its own.
      if (slot == 0 && NexthopBlockFor(c.value)) continue;
      // The setting in its slot, the plain defaults in the others.
      std::string text[] = {"10.8.0.0/16", "10.8.0.1", "1200"};
      std::vector<std::string> words[] = {{text[0]}, {text[1]}, {text[2]}};
      std::string quoted[] = {text[0], text[1], text[2]};
      text[slot] = c.value;
      words[slot] = c.words;
      quoted[slot] = c.quoted;
      ScopedEnv mtu(kEnvRoutesMtu, text[2]);

      EXPECT_EQ(BuildRouteChange(text[0], text[1], t).command,
                "ip route replace " + quoted[0] +
                    " proto static scope global src " + quoted[1] + " mtu " +
                    quoted[2] + " nexthop dev wga weight 256");

      std::vector<std::string> want = {"route", "replace"};
      want.insert(want.end(), words[0].begin(), words[0].end());
      for (const char* w : {"proto", "static", "scope", "global", "src"})
        want.push_back(w);
      want.insert(want.end(), words[1].begin(), words[1].end());
      want.push_back("mtu");
      want.insert(want.end(), words[2].begin(), words[2].end());
      for (const char* w : {"nexthop", "dev", "wga", "weight", "256"})
        want.push_back(w);
      unlink(host.File("route.args").c_str());
      const Error err = ApplyEcmpWeights(*ShellRunner(), text[0], text[1], t);
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(host.RouteArgs(), want);
      EXPECT_FALSE(std::filesystem::exists(m));
      unlink(m.c_str());
    }
  }
}

TEST(ApplyEcmpWeightsTest, EmptyTableLineHasNoTrailingSpace) {
  FakeRunner runner;
  LogCapture log;
  EXPECT_TRUE(ApplyEcmpWeights(runner, "s", "i", RouteTable{}).ok());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log.lines()[0],
      std::regex(
          "\\[lanefold\\] \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")));
  EXPECT_EQ(runner.commands.size(), 1u);
}

TEST(ApplyEcmpWeightsTest, ErrorText) {
  RouteTable t = Table({Rec("a", true, 256, 3, 1000, 0)});
  struct Case {
    CommandResult result;
    std::string want;
  } cases[] = {
      {testing::Fail("exit status 2", "Error: Nexthop device is not up.\n"),
       "exit status 2: Error: Nexthop device is not up.\n"},
      {testing::Fail("exit status 1", ""), "exit status 1: "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeRunner runner([&](const std::string&) {
      // The route-change line is out before the command runs.
      EXPECT_EQ(log.lines().size(), 1u);
      return c.result;
    });
    Error err = ApplyEcmpWeights(runner, "s", "i", t);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(log.lines().size(), 1u);  // the line comes first, in any case
  }
}

// What the log says of a failed programming: ip's text without its
// trailing line feeds, then that the route did not go in, and the setting
// when ip's text points at one.
TEST(RouteFailureTextTest, Table) {
  ScopedEnv mtu(kEnvRoutesMtu, "");
  const std::string kept =
      " (route not programmed; the kernel keeps the route it had, if any";
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"exit status 2: Error: Invalid prefsrc address.\n",
       "exit status 2: Error: Invalid prefsrc address." + kept +
           "; WIREGUARD_PRIVATE_IP='10.9.9.9\\x0a' must be an address of "
           "this gateway, assigned to one of its interfaces)"},
      {"exit status 255: Error: argument \"\" is wrong: \"mtu\" value is "
       "invalid\n\n\n",
       "exit status 255: Error: argument \"\" is wrong: \"mtu\" value is "
       "invalid" +
           kept +
           "; WIREGUARD_ROUTES_MTU='' must be a number like 1420 (or lock "
           "1420), or unset for the default 1200)"},
      {"exit status 2: Error: Invalid prefix for given prefix length.\n",
       "exit status 2: Error: Invalid prefix for given prefix length." + kept +
           "; WIREGUARD_SUBNET='10.8.0.1/16' must be a network as "
           "address/length with no host bits, like 10.8.0.0/16)"},
      // Lines inside the text stay; only the trailing ones go.
      {"exit status 255: Cannot find device \"wg.c\"\nError: cannot parse "
       "nexthop\r\n",
       "exit status 255: Cannot find device \"wg.c\"\nError: cannot parse "
       "nexthop" +
           kept + ")"},
      {"exit status 1: ", "exit status 1:" + kept + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(RouteFailureText(c.err, "10.8.0.1/16", "10.9.9.9\n"), c.want);
  }
}

// The hints that depend on the subnet's family.
TEST(RouteFailureTextTest, FamilyHints) {
  const std::string kept =
      " (route not programmed; the kernel keeps the route it had, if any";
  struct Case {
    const char* subnet;
    const char* ip;
    std::string err;
    std::string want;
  } cases[] = {
      {"fd20::/64", "10.0.0.1",
       "exit status 1: Error: inet6 address is expected rather than "
       "\"10.0.0.1\".\n",
       "exit status 1: Error: inet6 address is expected rather than "
       "\"10.0.0.1\"." +
           kept +
           "; WIREGUARD_PRIVATE_IP='10.0.0.1' must be an IPv6 address, as "
           "the subnet is IPv6)"},
      {"10.8.0.0/16", "fd00::1",
       "exit status 1: Error: inet address is expected rather than "
       "\"fd00::1\".\n",
       "exit status 1: Error: inet address is expected rather than "
       "\"fd00::1\"." +
           kept +
           "; WIREGUARD_PRIVATE_IP='fd00::1' must be an IPv4 address, as the "
           "subnet is IPv4)"},
      {"fd20::/64", "fd00::9",
       "exit status 2: Error: Invalid source address.\n",
       "exit status 2: Error: Invalid source address." + kept +
           "; WIREGUARD_PRIVATE_IP='fd00::9' must be an address of this "
           "gateway, assigned to one of its interfaces)"},
      {"fd20::/64", "fd00::1",
       "exit status 2: RTNETLINK answers: Operation not supported\n",
       "exit status 2: RTNETLINK answers: Operation not supported" + kept +
           "; the route to an IPv6 subnet goes through the kernel's nexthop "
           "objects, which need Linux 5.3 or later)"},
      // An IPv4 route never goes through nexthop objects.
      {"10.8.0.0/16", "10.8.0.1",
       "exit status 2: RTNETLINK answers: Operation not supported\n",
       "exit status 2: RTNETLINK answers: Operation not supported" + kept +
           ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(RouteFailureText(c.err, c.subnet, c.ip), c.want);
  }
}

// Every byte value, alone and inside a name, and a few UTF-8 sequences, as
// the name of an up tunnel and of a down one: the route-change line holds
// no control byte, so no name can end the line or start one of its own,
// and a name of printable ASCII stays as it is.
TEST(BuildRouteChangeTest, EveryByteOfANameStaysInsideTheLine) {
  const std::vector<std::string> names = testing::BytesAloneAndInAName(
      0, {
             "\xc3\xa9",          // two bytes
             "\xe2\x9c\x93",      // three bytes
             "\xf0\x9f\x98\x80",  // four bytes
             "\xc2\x85",          // C1 control NEL
             "\xc0\x8a",          // overlong line feed
             "\xe0\x80\x8a",      // overlong line feed, three bytes
             "\xed\xa0\x80",      // a surrogate
             "\xf0\x9f\x98",      // truncated
             "\xf4\x90\x80\x80",  // above U+10FFFF
         });
  for (const std::string& name : names) {
    const RouteTable t = Table({Rec(name, true, 256, 3, 1000, 0),
                                Rec(name + "~", false, 0, 0, -1, -1)});
    const std::string line = BuildRouteChange("s", "i", t).message;
    for (unsigned char c : line) {
      ASSERT_FALSE(c < 0x20 || c == 0x7F)
          << "byte " << static_cast<int>(c) << " in the line for "
          << testing::Bytes(name) << ": " << testing::Bytes(line);
    }
    const bool printable = std::all_of(name.begin(), name.end(), [](char ch) {
      return ch >= 0x20 && ch < 0x7F;
    });
    if (printable) {
      EXPECT_EQ(line, "<" + name + ": up, rtt=1ms, weight=256, age=0> <" +
                          name + "~: down>");
    }
  }
}

}  // namespace
}  // namespace lanefold
