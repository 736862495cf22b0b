#include "route/routes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "host/env.h"
#include "host/kernel_route.h"
#include "host/nexthop.h"
#include "host/quote.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeRunner;
using testing::InOwnNetns;
using testing::kNoNetns;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::ShellOk;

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

// The ids an IPv6 subnet's objects want: a tunnel's from its name alone, in
// the block past the group's ids, the same in every version (a daemon that
// chose other ids after an upgrade would make every next hop anew).
TEST(NexthopIdForTest, FromTheNameAlone) {
  const uint32_t b = *NexthopBlockFor("fd20::/64");
  EXPECT_EQ(NexthopIdFor(b, "wg.a"), NexthopIdFor(b, std::string("wg.a")));
  for (const char* name : {"wg.a", "wg.b", "wg.c", "", "x;reboot"}) {
    SCOPED_TRACE(name);
    const uint32_t id = NexthopIdFor(b, name);
    EXPECT_GE(id, b + kNexthopGroupIds);
    EXPECT_LT(id, b + kNexthopBlockSize);
  }
  EXPECT_EQ(NexthopIdFor(b, "wg.a"), 1021234101u);
}

KernelNexthop Mine(uint32_t id, int ifindex) {
  KernelNexthop o;
  o.id = id;
  o.protocol = kNexthopProtocol;
  o.family = AF_INET6;
  o.ifindex = ifindex;
  return o;
}

KernelNexthop Foreign(uint32_t id, int ifindex, const char* dev) {
  KernelNexthop o = Mine(id, ifindex);
  o.protocol = 0;
  o.dev = dev;
  return o;
}

// "ip -<family> nexthop add id <id> dev <dev> proto 76 && ", as the
// command makes a next hop.
std::string AddedHop(char family, uint32_t id, const std::string& dev) {
  return std::string("ip -") + family + " nexthop add id " +
         std::to_string(id) + " dev " + dev + " proto 76 && ";
}

// The tail that deletes the daemon's objects `ids` once the route stands.
std::string DeletedAfter(const std::vector<uint32_t>& ids) {
  std::string out = " && {";
  for (uint32_t id : ids)
    out += " ip nexthop del id " + std::to_string(id) + ";";
  return out + " true; } 2>/dev/null";
}

KernelNexthop MyGroup(uint32_t id, std::vector<NexthopMember> members) {
  KernelNexthop o;
  o.id = id;
  o.protocol = kNexthopProtocol;
  o.group = true;
  o.members = std::move(members);
  return o;
}

// An IPv6 subnet's route, built against what the kernel holds in the block:
// the daemon's next hops used again as they are, the others made at the id
// their tunnel's name wants (or the next free one), a new group unless one
// of the daemon's already matches, the route switched to it, and only then
// the daemon's objects it no longer uses deleted. No object that exists is
// ever added again or rewritten, and no object of another program is ever
// deleted.
TEST(BuildRouteChangeTest, Ipv6ThroughNexthopObjects) {
  ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
  const uint32_t b = *NexthopBlockFor("fd20::/64");
  const uint32_t A = NexthopIdFor(b, "wg.a"), B = NexthopIdFor(b, "wg.b"),
                 C = NexthopIdFor(b, "wg.c");
  // The cases below need the three ids apart from each other and from the
  // group's.
  for (uint32_t x : {A, B, C}) {
    for (uint32_t y : {A, B, C})
      ASSERT_TRUE(x == y || (x > y ? x - y : y - x) > 3);
    ASSERT_GT(x, b + 4);
    for (uint32_t far : {b + 500, b + 501, b + 1000})
      ASSERT_GT(x > far ? x - far : far - x, 1u);
  }
  const std::map<std::string, int> dev = {
      {"wg.a", 3}, {"wg.b", 4}, {"wg.c", 5}, {"x;reboot", 6}};
  auto s = [](uint32_t id) { return std::to_string(id); };
  auto add = [](uint32_t id, const std::string& d) {
    return AddedHop('6', id, d);
  };
  auto grp = [&s](uint32_t id, const std::string& members) {
    return "ip nexthop add id " + s(id) + " group " + members + " proto 76 && ";
  };
  auto route = [&s](uint32_t g) {
    return "ip -6 route replace fd20::/64 proto static scope global src "
           "fd00::1 mtu 1200 nhid " +
           s(g);
  };
  auto del = [](const std::vector<uint32_t>& ids) { return DeletedAfter(ids); };
  const KernelNexthop ca = Mine(A, 3), cb = Mine(B, 4), cc = Mine(C, 5);
  const RouteInferface a256 = Rec("wg.a", true, 256, 3, 1000, 0),
                       a64 = Rec("wg.a", true, 64, 3, 1000, 0),
                       b64 = Rec("wg.b", true, 64, 5, 900, 0),
                       bDown = Rec("wg.b", false, 0, 0, -1, 0),
                       c256 = Rec("wg.c", true, 256, 9, 900, 0),
                       c64 = Rec("wg.c", true, 64, 3, 900, 0);
  struct Case {
    const char* name;
    std::vector<RouteInferface> recs;
    std::vector<KernelNexthop> kernel;
    std::string command;
    std::vector<uint32_t> noted;  // ids said to hold another's object
  } cases[] = {
      {"an empty block: every object new",
       {a256, bDown, c64},
       {},
       add(A, "wg.a") + add(C, "wg.c") + grp(b, s(A) + ",256/" + s(C) + ",64") +
           route(b),
       {}},
      {"the same picture standing: the route alone",
       {a256, bDown, c64},
       {ca, cc, MyGroup(b, {{C, 64}, {A, 256}})},
       route(b),
       {}},
      {"the main moved: a new group, the old one deleted",
       {a64, bDown, c256},
       {ca, cc, MyGroup(b, {{A, 256}, {C, 64}})},
       grp(b + 1, s(C) + ",256/" + s(A) + ",64") + route(b + 1) + del({b}),
       {}},
      // The fault this shape had: ids by place in the table, so an added
      // tunnel that sorts first rewrote the live group's next hops.
      {"a tunnel added: the others' objects untouched",
       {a64, b64, c256},
       {cb, cc, MyGroup(b + 1, {{C, 256}, {B, 64}})},
       add(A, "wg.a") + grp(b, s(C) + ",256/" + s(B) + ",64/" + s(A) + ",64") +
           route(b) + del({b + 1}),
       {}},
      {"a tunnel down: its object deleted once the route stands",
       {a256, bDown, c64},
       {ca, cb, cc, MyGroup(b, {{A, 256}, {B, 64}, {C, 64}})},
       grp(b + 1, s(A) + ",256/" + s(C) + ",64") + route(b + 1) + del({b, B}),
       {}},
      {"another program's object at a tunnel's id: the next id, said",
       {a256},
       {Foreign(A, 9, "eth0")},
       add(A + 1, "wg.a") + grp(b, s(A + 1) + ",256") + route(b),
       {A}},
      {"a next hop of the daemon's past its id: used again",
       {a256, c64},
       {Foreign(A, 9, "eth0"), Mine(A + 1, 3), cc},
       grp(b, s(A + 1) + ",256/" + s(C) + ",64") + route(b),
       {}},
      {"another's objects far in the block: only the daemon's deleted",
       {a256, c64},
       {ca, cc, MyGroup(b, {{A, 64}, {C, 256}}), Foreign(b + 1000, 9, "eth0"),
        Mine(b + 500, 7), Foreign(b + 501, 3, "wg.a")},
       grp(b + 1, s(A) + ",256/" + s(C) + ",64") + route(b + 1) +
           del({b, b + 500}),
       {}},
      {"another's objects at the group's ids: the next free id, said",
       {a256},
       {Foreign(b, 9, "eth0"), Foreign(b + 1, 9, "eth0")},
       add(A, "wg.a") + grp(b + 2, s(A) + ",256") + route(b + 2),
       {b, b + 1}},
      {"a next hop of the daemon's on another device: passed over",
       {a256},
       {Mine(A, 4)},
       add(A + 1, "wg.a") + grp(b, s(A + 1) + ",256") + route(b) + del({A}),
       {}},
      {"hostile name quoted",
       {Rec("x;reboot", true, 256, 3, 1000, 0)},
       {},
       add(NexthopIdFor(b, "x;reboot"), "'x;reboot'") +
           grp(b, s(NexthopIdFor(b, "x;reboot")) + ",256") + route(b),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NexthopBlockState kernel;
    kernel.objects = c.kernel;
    kernel.ifindex = dev;
    const RouteChange ch =
        BuildRouteChange("fd20::/64", "fd00::1", Table(c.recs), &kernel);
    EXPECT_EQ(ch.command, c.command);
    EXPECT_EQ(ch.refusal, "");
    std::vector<uint32_t> noted;
    for (const NexthopNote& n : ch.notes) {
      noted.push_back(n.id);
      EXPECT_NE(n.text.find("lanefold did not make"), std::string::npos)
          << n.text;
    }
    EXPECT_EQ(noted, c.noted);
    for (const KernelNexthop& o : c.kernel) {
      // What exists is never added again, and another's never deleted.
      EXPECT_EQ(ch.command.find("add id " + s(o.id) + " "), std::string::npos);
      if (o.protocol != kNexthopProtocol) {
        EXPECT_EQ(ch.command.find("del id " + s(o.id) + ";"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(ch.command.find("replace id"), std::string::npos);
  }
  // The line is the same as for an IPv4 subnet.
  const RouteTable t = Table(cases[4].recs);
  EXPECT_EQ(BuildRouteChange("fd20::/64", "fd00::1", t).message,
            BuildRouteChange("10.8.0.0/16", "10.8.0.1", t).message);
}

KernelNexthop Mine4(uint32_t id, int ifindex) {
  KernelNexthop o = Mine(id, ifindex);
  o.family = AF_INET;
  return o;
}

KernelNexthop MyResilient(uint32_t id, std::vector<NexthopMember> members,
                          uint32_t buckets = 128, uint32_t idle = 12000) {
  KernelNexthop o = MyGroup(id, std::move(members));
  o.other = true;
  o.resilient = true;
  o.buckets = buckets;
  o.idleTimer = idle;
  return o;
}

RouteGroupSettings Resilient(uint32_t buckets = 128, uint32_t idle = 120) {
  RouteGroupSettings g;
  g.resilient = true;
  g.buckets = buckets;
  g.idleTimer = idle;
  return g;
}

// With resilient groups an IPv4 subnet's route goes through nexthop
// objects too, by the IPv6 route's id rules, and its group is a resilient
// one that is changed in place, so that its buckets (the tunnel of every
// flow) stay: a new main, a tunnel lost or added, a member or the idle
// timer changed by hand, all rewrite the group at its id. Only a group that
// cannot take the wanted bucket count in place, a hash-threshold group, or
// another program's group is passed over for a new one. Without the
// setting, the IPv4 command is the multipath one whatever the kernel holds.
TEST(BuildRouteChangeTest, ResilientGroupKeptInPlace) {
  ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
  const std::string subnet = "10.8.0.0/16";
  const uint32_t b = *RouteNexthopBlock(subnet, Resilient());
  EXPECT_FALSE(RouteNexthopBlock(subnet, RouteGroupSettings()));
  EXPECT_FALSE(NexthopBlockFor(subnet));
  // The IPv4 block by the IPv6 rule: from the prefix as the kernel writes
  // it.
  EXPECT_EQ(RouteNexthopBlock("10.8.0.0/020", Resilient()), b);
  EXPECT_EQ(RouteNexthopBlock("fd20::/64", Resilient()),
            NexthopBlockFor("fd20::/64"));
  const uint32_t A = NexthopIdFor(b, "wg.a"), B = NexthopIdFor(b, "wg.b"),
                 C = NexthopIdFor(b, "wg.c");
  for (uint32_t x : {A, B, C}) {
    for (uint32_t y : {A, B, C})
      ASSERT_TRUE(x == y || (x > y ? x - y : y - x) > 3);
    ASSERT_GT(x, b + 4);
  }
  const std::map<std::string, int> dev = {
      {"wg.a", 3}, {"wg.b", 4}, {"wg.c", 5}};
  auto s = [](uint32_t id) { return std::to_string(id); };
  auto add = [](uint32_t id, const std::string& d) {
    return AddedHop('4', id, d);
  };
  auto grp = [&s](uint32_t id, const std::string& members,
                  uint32_t buckets = 128) {
    return "ip nexthop add id " + s(id) + " group " + members +
           " type resilient buckets " + s(buckets) +
           " idle_timer 120 proto 76 && ";
  };
  auto replace = [&s](uint32_t id, const std::string& members) {
    return "ip nexthop replace id " + s(id) + " group " + members +
           " type resilient idle_timer 120 proto 76 && ";
  };
  auto route = [&s](uint32_t g) {
    return "ip route replace 10.8.0.0/16 proto static scope global src "
           "10.8.0.1 mtu 1200 nhid " +
           s(g);
  };
  auto del = [](const std::vector<uint32_t>& ids) { return DeletedAfter(ids); };
  const KernelNexthop ca = Mine4(A, 3), cb = Mine4(B, 4), cc = Mine4(C, 5);
  const RouteInferface a256 = Rec("wg.a", true, 256, 3, 1000, 0),
                       a64 = Rec("wg.a", true, 64, 3, 1000, 0),
                       b64 = Rec("wg.b", true, 64, 5, 900, 0),
                       bDown = Rec("wg.b", false, 0, 0, -1, 0),
                       c256 = Rec("wg.c", true, 256, 9, 900, 0),
                       c64 = Rec("wg.c", true, 64, 3, 900, 0);
  const std::string ac = s(A) + ",256/" + s(C) + ",64";
  struct Case {
    const char* name;
    std::vector<RouteInferface> recs;
    std::vector<KernelNexthop> kernel;
    RouteGroupSettings groups;
    std::string command;
    std::vector<uint32_t> noted;
  } cases[] = {
      {"an empty block: every object new",
       {a256, bDown, c64},
       {},
       Resilient(),
       add(A, "wg.a") + add(C, "wg.c") + grp(b, ac) + route(b),
       {}},
      {"the same picture standing: the route alone",
       {a256, bDown, c64},
       {ca, cc, MyResilient(b, {{C, 64}, {A, 256}})},
       Resilient(),
       route(b),
       {}},
      {"the main moved: the group rewritten at its id",
       {a64, bDown, c256},
       {ca, cc, MyResilient(b, {{A, 256}, {C, 64}})},
       Resilient(),
       replace(b, s(C) + ",256/" + s(A) + ",64") + route(b),
       {}},
      {"a tunnel down: it leaves the group in place, then its object goes",
       {a256, bDown, c64},
       {ca, cb, cc, MyResilient(b + 1, {{A, 256}, {B, 64}, {C, 64}})},
       Resilient(),
       replace(b + 1, ac) + route(b + 1) + del({B}),
       {}},
      {"a tunnel added: made, and the group rewritten at its id",
       {a64, b64, c256},
       {cb, cc, MyResilient(b, {{C, 256}, {B, 64}})},
       Resilient(),
       add(A, "wg.a") +
           replace(b, s(C) + ",256/" + s(B) + ",64/" + s(A) + ",64") + route(b),
       {}},
      {"a member deleted by hand: made again, the group rewritten",
       {a256, bDown, c64},
       {ca, MyResilient(b, {{A, 256}})},
       Resilient(),
       add(C, "wg.c") + replace(b, ac) + route(b),
       {}},
      {"the group deleted by hand: made again",
       {a256, bDown, c64},
       {ca, cc},
       Resilient(),
       grp(b, ac) + route(b),
       {}},
      {"the idle timer changed: the group rewritten at its id",
       {a256, bDown, c64},
       {ca, cc, MyResilient(b, {{A, 256}, {C, 64}}, 128, 3000)},
       Resilient(),
       replace(b, ac) + route(b),
       {}},
      {"another bucket count: a new group, the old one deleted",
       {a256, bDown, c64},
       {ca, cc, MyResilient(b, {{A, 256}, {C, 64}}, 64)},
       Resilient(),
       grp(b + 1, ac) + route(b + 1) + del({b}),
       {}},
      {"a hash-threshold group of the daemon's: a resilient one made",
       {a256, bDown, c64},
       {ca, cc, MyGroup(b, {{A, 256}, {C, 64}})},
       Resilient(),
       grp(b + 1, ac) + route(b + 1) + del({b}),
       {}},
      {"another program's resilient group: passed over, said",
       {a256, bDown, c64},
       {ca, cc,
        [&] {
          KernelNexthop o = MyResilient(b, {{A, 256}, {C, 64}});
          o.protocol = 0;
          return o;
        }()},
       Resilient(),
       grp(b + 1, ac) + route(b + 1),
       {b}},
      {"an IPv6 next hop of the daemon's on the device: passed over",
       {a256},
       {Mine(A, 3)},
       Resilient(),
       add(A + 1, "wg.a") + grp(b, s(A + 1) + ",256") + route(b) + del({A}),
       {}},
      {"the bucket count and idle timer as set",
       {a256},
       {},
       Resilient(512, 30),
       add(A, "wg.a") + "ip nexthop add id " + s(b) + " group " + s(A) +
           ",256 type resilient buckets 512 idle_timer 30 proto 76 && " +
           route(b),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NexthopBlockState kernel;
    kernel.objects = c.kernel;
    kernel.ifindex = dev;
    const RouteChange ch =
        BuildRouteChange(subnet, "10.8.0.1", Table(c.recs), &kernel, c.groups);
    EXPECT_EQ(ch.command, c.command);
    EXPECT_EQ(ch.refusal, "");
    std::vector<uint32_t> noted;
    for (const NexthopNote& n : ch.notes) noted.push_back(n.id);
    EXPECT_EQ(noted, c.noted);
    for (const KernelNexthop& o : c.kernel) {
      EXPECT_EQ(ch.command.find("add id " + s(o.id) + " "), std::string::npos);
      if (o.protocol != kNexthopProtocol) {
        EXPECT_EQ(ch.command.find("del id " + s(o.id) + ";"),
                  std::string::npos);
        EXPECT_EQ(ch.command.find("replace id " + s(o.id) + " "),
                  std::string::npos);
      }
    }
    // Without the setting the same table and kernel give the multipath
    // command, byte for byte as always.
    EXPECT_EQ(BuildRouteChange(subnet, "10.8.0.1", Table(c.recs), &kernel,
                               RouteGroupSettings())
                  .command,
              BuildRouteChange(subnet, "10.8.0.1", Table(c.recs)).command);
  }
  // An IPv6 subnet's resilient group: its next hops and route in IPv6's
  // words.
  NexthopBlockState six;
  const uint32_t b6 = *NexthopBlockFor("fd20::/64");
  const uint32_t A6 = NexthopIdFor(b6, "wg.a");
  six.ifindex = dev;
  six.objects = {Mine(A6, 3), MyResilient(b6, {{A6, 64}})};
  EXPECT_EQ(
      BuildRouteChange("fd20::/64", "fd00::1", Table({a256}), &six, Resilient())
          .command,
      "ip nexthop replace id " + s(b6) + " group " + s(A6) +
          ",256 type resilient idle_timer 120 proto 76 && "
          "ip -6 route replace fd20::/64 proto static scope global src "
          "fd00::1 mtu 1200 nhid " +
          s(b6));
}

// A block with no free id left: the command is not built, and not run.
TEST(BuildRouteChangeTest, Ipv6FullBlockRefused) {
  const uint32_t b = *NexthopBlockFor("fd20::/64");
  NexthopBlockState kernel;
  for (uint32_t i = 0; i < kNexthopBlockSize; ++i)
    kernel.objects.push_back(Foreign(b + i, 9, "eth0"));
  const RouteChange ch =
      BuildRouteChange("fd20::/64", "fd00::1",
                       Table({Rec("wg.a", true, 256, 3, 1000, 0)}), &kernel);
  EXPECT_NE(ch.refusal, "");
  FakeRunner runner;
  const Error err = RunRouteChange(runner, ch);
  EXPECT_TRUE(err.failed());
  EXPECT_TRUE(runner.commands.empty());
}

// The command against a real kernel, with the objects read through the real
// reader before each change: the faults this shape had, each as it was
// found. A route c 256, b 64; objects of another program at a's id (with a
// route through it), far in the block (with a route) and at the group's
// spare id; then a added while the kernel refuses its next hop: the change
// fails and the route stays exactly as it was; once a's next hop can be
// made the route takes it at another id, and the other program's objects
// and routes stay as they were throughout; a tunnel down leaves only the
// daemon's objects the route uses. Needs root, `ip` and veth.
TEST(BuildRouteChangeTest, Ipv6CommandAgainstTheKernel) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link set lo up && "
                 "ip -6 addr add fd00::1/128 dev lo nodad && "
                 "for t in a b c; do ip link add wg.$t type veth peer name "
                 "p$t && ip link set wg.$t up && ip link set p$t up || "
                 "exit 1; done"))
      return kNoNetns;
    ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
    const std::string subnet = "fd20::/64";
    const uint32_t b = *NexthopBlockFor(subnet);
    const std::string A = std::to_string(NexthopIdFor(b, "wg.a"));
    std::unique_ptr<NexthopReader> reader = NewNexthopReader();
    auto program = [&](std::vector<RouteInferface> recs) {
      NexthopBlockState state;
      const RouteTable t = Table(recs);
      if (ReadNexthopBlock(*reader, subnet, t, state).failed()) return false;
      const RouteChange ch = BuildRouteChange(subnet, "fd00::1", t, &state);
      return RunRouteChange(*ShellRunner(), ch).ok();
    };
    Error err;
    std::unique_ptr<KernelRoutes> k = OpenKernelRoutes(subnet, &err);
    if (k == nullptr) return 2;
    auto hops = [&]() {
      std::vector<KernelRoute> routes;
      std::string out;
      if (k->Read(routes).failed() || routes.size() != 1) return out;
      std::vector<std::string> h;
      for (const KernelHop& hop : routes[0].hops)
        h.push_back(hop.dev + ":" + std::to_string(hop.weight.value_or(0)));
      std::sort(h.begin(), h.end());
      for (const std::string& x : h) out += x + " ";
      return out;
    };
    // The objects, as `ip` lists them, one a line.
    auto objects = [](const std::string& filter) {
      std::string out;
      FILE* p =
          popen(("ip nexthop list | grep -E '" + filter + "'").c_str(), "r");
      if (p == nullptr) return out;
      char buf[256];
      while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
      return out;
    };
    const RouteInferface a64 = Rec("wg.a", true, 64, 3, 1000, 0),
                         b64 = Rec("wg.b", true, 64, 5, 900, 0),
                         bDown = Rec("wg.b", false, 0, 0, -1, 0),
                         c256 = Rec("wg.c", true, 256, 9, 900, 0);
    if (!program({b64, c256})) return 3;
    if (hops() != "wg.b:64 wg.c:256 ") return 4;
    const std::string far = std::to_string(b + 1000);
    if (!ShellOk("ip -6 nexthop add id " + A +
                 " dev pa && "
                 "ip -6 route add fd99::/64 nhid " +
                 A +
                 " && "
                 "ip -6 nexthop add id " +
                 far +
                 " dev pb && "
                 "ip -6 route add fd98::/64 nhid " +
                 far +
                 " && "
                 "ip -6 nexthop add id " +
                 std::to_string(b + 1) +
                 " dev pc && "
                 "echo 1 >/proc/sys/net/ipv6/conf/wg.a/disable_ipv6"))
      return 5;
    const std::string foreign = objects("proto unspec");
    auto foreignIntact = [&] {
      return objects("proto unspec") == foreign &&
             ShellOk("ip -6 route show fd99::/64 | grep -q 'nhid " + A +
                     "' && ip -6 route show fd98::/64 | grep -q 'nhid " + far +
                     "'");
    };
    if (program({a64, b64, c256})) return 6;
    if (hops() != "wg.b:64 wg.c:256 ") return 7;
    if (!foreignIntact()) return 8;
    if (!ShellOk("echo 0 >/proc/sys/net/ipv6/conf/wg.a/disable_ipv6")) return 9;
    if (!program({a64, b64, c256})) return 10;
    if (hops() != "wg.a:64 wg.b:64 wg.c:256 ") return 11;
    if (!foreignIntact()) return 12;
    if (!program({a64, bDown, c256})) return 13;
    if (hops() != "wg.a:64 wg.c:256 ") return 14;
    if (!foreignIntact()) return 15;
    // The daemon's objects: the group and the two next hops it uses.
    const std::string ours = objects("proto 76");
    if (std::count(ours.begin(), ours.end(), '\n') != 3) return 16;
    if (ours.find("dev wg.b") != std::string::npos) return 17;
    return 0;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root, `ip` and veth";
  EXPECT_EQ(status, 0);
}

// An IPv4 route in a resilient group against a real kernel, the objects
// read through the real reader before each change: the group keeps its id
// through a new main and a lost tunnel, and the lost tunnel's buckets alone
// move; a member or the group deleted by hand is made again by the next
// programming, as the route watch's restoration runs it; the daemon's
// objects left are the group and the next hops it uses. Needs root, `ip`
// and veth.
TEST(BuildRouteChangeTest, ResilientGroupAgainstTheKernel) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link set lo up && ip addr add 10.8.0.1/32 dev lo && "
                 "for t in a b c; do ip link add wg.$t type veth peer name "
                 "p$t && ip link set wg.$t up && ip link set p$t up || "
                 "exit 1; done"))
      return kNoNetns;
    ScopedEnv mtu(kEnvRoutesMtu, std::nullopt);
    const std::string subnet = "10.8.0.0/16";
    RouteGroupSettings groups;
    groups.resilient = true;
    groups.buckets = 64;
    groups.idleTimer = 120;
    const uint32_t b = *RouteNexthopBlock(subnet, groups);
    std::unique_ptr<NexthopReader> reader = NewNexthopReader();
    auto program = [&](std::vector<RouteInferface> recs) {
      NexthopBlockState state;
      const RouteTable t = Table(recs);
      if (ReadNexthopBlock(*reader, subnet, t, state, groups).failed())
        return false;
      const RouteChange ch =
          BuildRouteChange(subnet, "10.8.0.1", t, &state, groups);
      return RunRouteChange(*ShellRunner(), ch).ok();
    };
    Error err;
    std::unique_ptr<KernelRoutes> k = OpenKernelRoutes(subnet, &err, true);
    if (k == nullptr) return 2;
    auto hops = [&]() {
      std::vector<KernelRoute> routes;
      std::string out;
      if (k->Read(routes).failed() || routes.size() != 1) return out;
      std::vector<std::string> h;
      for (const KernelHop& hop : routes[0].hops)
        h.push_back(hop.dev + ":" + std::to_string(hop.weight.value_or(0)));
      std::sort(h.begin(), h.end());
      for (const std::string& x : h) out += x + " ";
      return out;
    };
    // The group the route uses and each bucket's next hop, as `ip` lists
    // them.
    auto read = [](const std::string& command) {
      std::string out;
      FILE* p = popen(command.c_str(), "r");
      if (p == nullptr) return out;
      char buf[256];
      while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
      return out;
    };
    auto nhid = [&] {
      return read("ip route show 10.8.0.0/16 | grep -o 'nhid [0-9]*'");
    };
    auto buckets = [&] {
      return read("ip nexthop bucket show | awk '{print $4, $NF}'");
    };
    const uint32_t A = NexthopIdFor(b, "wg.a"), C = NexthopIdFor(b, "wg.c");
    const RouteInferface a256 = Rec("wg.a", true, 256, 3, 1000, 0),
                         a64 = Rec("wg.a", true, 64, 3, 1000, 0),
                         b64 = Rec("wg.b", true, 64, 5, 900, 0),
                         bDown = Rec("wg.b", false, 0, 0, -1, 0),
                         c256 = Rec("wg.c", true, 256, 9, 900, 0),
                         c64 = Rec("wg.c", true, 64, 9, 900, 0);
    if (!program({a256, b64, c64})) return 3;
    if (hops() != "wg.a:256 wg.b:64 wg.c:64 ") return 4;
    const std::string group = nhid();
    if (group != "nhid " + std::to_string(b) + "\n") return 5;
    const std::string first = buckets();
    if (std::count(first.begin(), first.end(), '\n') != 64) return 6;
    if (!program({a64, b64, c256})) return 7;
    if (hops() != "wg.a:64 wg.b:64 wg.c:256 " || nhid() != group) return 8;
    // The lost tunnel's buckets go to the others; every other bucket stays.
    const std::string before = buckets();
    if (!program({a64, bDown, c256})) return 9;
    if (hops() != "wg.a:64 wg.c:256 " || nhid() != group) return 10;
    const std::string after = buckets();
    std::istringstream was(before), is(after);
    std::string x, y;
    while (std::getline(was, x) && std::getline(is, y)) {
      const std::string bId = std::to_string(NexthopIdFor(b, "wg.b"));
      if (x.substr(x.find(' ') + 1) == bId) continue;
      if (x != y) return 11;
    }
    // By hand: a member, then the group (and with it the route).
    if (!ShellOk("ip nexthop del id " + std::to_string(A))) return 12;
    if (hops() != "wg.c:0 ") return 13;
    if (!program({a64, bDown, c256})) return 14;
    if (hops() != "wg.a:64 wg.c:256 " || nhid() != group) return 15;
    if (!ShellOk("ip nexthop del id " + std::to_string(b))) return 16;
    if (!hops().empty()) return 17;
    if (!program({a64, bDown, c256})) return 18;
    if (hops() != "wg.a:64 wg.c:256 ") return 19;
    const std::string ours = read("ip nexthop list proto 76");
    if (std::count(ours.begin(), ours.end(), '\n') != 3) return 20;
    if (ours.find("id " + std::to_string(C) + " ") == std::string::npos)
      return 21;
    return 0;
  });
  if (status == kNoNetns)
    GTEST_SKIP() << "needs root, `ip`, veth and resilient nexthop groups";
  EXPECT_EQ(status, 0);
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
