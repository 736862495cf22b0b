#include "route/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/env.h"
#include "route/loop_fixture.h"
#include "route/loop_metrics.h"
#include "route/shell_prober.h"
#include "route/state_line.h"
#include "test_util.h"
#include "tunnel/policy.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedEnv;

using FakeHost = testing::FakeProbeHost;

using testing::LoopTest;

TEST_F(LoopTest, StickinessTable) {
  struct Case {
    int64_t main, cand;
    bool stay;
  } cases[] = {
      {30000, 20000, true}, {30001, 20000, false},  {150, 100, true},
      {151, 100, false},    {100000, 80000, false}, {30000, 21000, true},
      {1, 0, false},        {0, 0, true},           {20000, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.main) + " vs " + std::to_string(c.cand));
    LoopState& s = loop_.TEST_mutable_state();
    s.choice.routes.clear();
    for (const char* n : {"m", "c"}) {
      RouteInferface r;
      r.Interface = n;
      r.Up = true;
      r.Ok = 3;
      s.choice.routes[n] = r;
    }
    s.choice.routes["m"].ProbeRtt = c.main;
    s.choice.routes["c"].ProbeRtt = c.cand;
    s.choice.mainRoute = "m";
    loop_.DecisionStage();
    const std::string want = c.stay ? "m" : "c";
    EXPECT_EQ(s.choice.mainRoute, want);
    EXPECT_EQ(s.choice.routes[want].Weight, mainRouteWeight);
    EXPECT_EQ(s.choice.routes[c.stay ? "c" : "m"].Weight,
              secondaryRoutesWeight);
  }
}

// With several misses forgiven (LANEFOLD_DOWN_AFTER) a tunnel stays up
// through a probe that no ping answered, with no round trip: it must never
// win the main by it (ranked by its sort key before every tunnel slower
// than that, read as -1 by the switch test), while a main that missed stays.
TEST_F(LoopTest, ATunnelThatMissedItsLatestProbeNeverWinsTheMain) {
  struct Case {
    const char* name;
    // Round trips of wg.a, wg.b, wg.c in the probe after all three came up
    // (wg.a the main); "" no answer, "gone" its interface gone.
    const char* a;
    const char* b;
    const char* c;
    // The main after that probe; nothing: none decided.
    const char* main;
  } cases[] = {
      {"another tunnel missed", "40", "", "60", "wg.a"},
      {"every other tunnel missed", "40", "", "", "wg.a"},
      {"the main missed", "", "60", "70", "wg.a"},
      {"the main gone: the one that answered", "gone", "", "80", "wg.c"},
      {"the main gone, no answer: nothing decided yet", "gone", "", "", "wg.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakeClock clock;
    testing::FakeKernelRoutes kernel;
    host.clock = &clock;
    host.kernel = &kernel;
    ControlLoop loop(
        host, clock, [&host] { return host.listed(); }, &kernel);
    loop.SetCadence(MakeCadence(kDefaultProbeIntervalMs, 3));
    ShellProber shell(loop, host, clock);
    host.tunnels["wg.a"].rtt_ms = "40";
    host.tunnels["wg.b"].rtt_ms = "60";
    host.tunnels["wg.b"].addr = "10.1.0.3";
    host.tunnels["wg.c"].rtt_ms = "70";
    host.tunnels["wg.c"].addr = "10.1.0.4";
    for (int i = 0; i < successUp; ++i, clock.Advance(1)) shell.RunCycle();
    ASSERT_EQ(loop.state().choice.mainRoute, "wg.a");
    clock.Advance(minDwell);

    const std::pair<const char*, const char*> next[] = {
        {"wg.a", c.a}, {"wg.b", c.b}, {"wg.c", c.c}};
    for (const auto& [name, rtt] : next) {
      if (std::string(rtt) == "gone") {
        host.tunnels[name].link = false;
      } else {
        host.tunnels[name].rtt_ms = rtt;
      }
    }
    const size_t programmed = host.route_commands.size();
    shell.RunCycle();
    EXPECT_EQ(loop.state().choice.mainRoute, c.main);
    for (const auto& [name, r] : loop.state().choice.routes) {
      if (r.ProbeRtt < 0 && name != "wg.a") {
        EXPECT_NE(r.Weight, mainRouteWeight) << name;
      }
    }
    // Whatever went in names a main that answered, or the one kept.
    for (size_t i = programmed; i < host.route_commands.size(); ++i) {
      EXPECT_EQ(host.route_commands[i].find("dev wg.b weight 256"),
                std::string::npos);
    }
  }
}

TEST_F(LoopTest, FailoverWaitsForTheDwell) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  host_.tunnels["wg.c"].rtt_ms = "40";
  host_.tunnels["wg.c"].addr = "10.1.0.4";
  Cycles(successUp);
  ASSERT_EQ(host_.route_commands.size(), 1u);
  EXPECT_EQ(host_.route_commands[0],
            Route(" nexthop dev wg.a weight 256 nexthop dev wg.b weight 64 "
                  "nexthop dev wg.c weight 64"));
  const int64_t programmed = *loop_.state().programmed.lastChange;

  host_.tunnels["wg.a"].rtt_ms = "";  // cut the main tunnel
  while (clock_.boot - programmed <= minDwell) {
    Cycle();
    EXPECT_EQ(loop_.state().choice.mainRoute, "wg.b");  // at once in the table
    EXPECT_EQ(rec("wg.a").Weight, 0);
    EXPECT_EQ(rec("wg.b").Weight, mainRouteWeight);
  }
  EXPECT_EQ(host_.route_commands.size(), 1u);  // 15 s: not yet
  Cycle();                                     // 16 s: programmed
  ASSERT_EQ(host_.route_commands.size(), 2u);
  EXPECT_EQ(host_.route_commands[1],
            Route(" nexthop dev wg.b weight 256 nexthop dev wg.c weight 64"));
  EXPECT_EQ(*loop_.state().programmed.lastChange - programmed, minDwell + 1);
}

TEST_F(LoopTest, SwitchThatRevertsWithinTheDwellProgramsNothing) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  Cycles(successUp);
  ASSERT_EQ(host_.route_commands.size(), 1u);
  host_.tunnels["wg.a"].rtt_ms = "";
  Cycle();
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.b");
  host_.tunnels["wg.a"].rtt_ms = "5";
  Cycles(successUp);
  EXPECT_EQ(loop_.state().choice.mainRoute,
            "wg.a");  // 15 ms faster: switch back
  Cycles(20);
  EXPECT_EQ(host_.route_commands.size(), 1u);
}

TEST_F(LoopTest, NewDownTunnelReprogramsWithUnchangedNextHops) {
  host_.tunnels["wg.a"] = {};
  Cycles(successUp);
  host_.tunnels["wg.b"].link = false;
  Cycles(20);
  ASSERT_EQ(host_.route_commands.size(), 2u);
  EXPECT_EQ(host_.route_commands[1], host_.route_commands[0]);
  EXPECT_EQ(log_.messages().back(),
            "<wg.a: up, rtt=5ms, weight=256, age=10> <wg.b: down>");
  EXPECT_EQ(loop_.state().choice.routes.size(), 2u);
  host_.tunnels.erase("wg.b");
  Cycles(20);
  EXPECT_EQ(host_.route_commands.size(), 3u);
}

// A tunnel that leaves the listing has gone down: listed again, it serves
// the hold-back of its downs, this one counted, while its smoothed round
// trip and its loss are its new probes' alone.
TEST_F(LoopTest, ATunnelListedAgainServesItsHoldBack) {
  loop_.SetCadence(MakeCadence(100, std::nullopt));
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "12";
  Cycles(successUp);
  // wg.b down three times: a hold-back of 4 s, lost echoes, 12 ms.
  for (int i = 0; i < 3; ++i) {
    host_.tunnels["wg.b"].rtt_ms = "";
    Cycle();
    host_.tunnels["wg.b"].rtt_ms = "12";
    Cycles(successUp);
  }
  ASSERT_TRUE(loop_.SteadyFigures("wg.b").has_value());
  ASSERT_EQ(loop_.SteadyFigures("wg.b")->holdBackMs, 4000);
  for (int i = 0; i < 10 && !rec("wg.b").Up; ++i) Cycle();
  ASSERT_TRUE(rec("wg.b").Up);
  host_.tunnels.erase("wg.b");
  Cycles(2);
  EXPECT_FALSE(loop_.SteadyFigures("wg.b").has_value());
  host_.tunnels["wg.b"].rtt_ms = "1";
  Cycles(successUp);
  EXPECT_FALSE(rec("wg.b").Up);
  EXPECT_EQ(loop_.ReasonText("wg.b"), "held back (8000 ms)");
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.a");
  const std::optional<CadenceFigures> f = loop_.SteadyFigures("wg.b");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->holdBackMs, 8000);
  EXPECT_EQ(f->smoothedRtt, 1000);
  EXPECT_EQ(f->lossPpm, 0);
  Cycles(8000 / 1000 - successUp + 1);
  EXPECT_TRUE(rec("wg.b").Up);
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.b");
}

// A tunnel that goes down without a failed probe of its own (its interface
// announced deleted, or its configuration taken away and put back) counts
// that down like any other: back, it serves a hold-back and is ranked by
// its new round trips alone. A configuration away for longer than the down
// takes to decay comes back afresh.
TEST_F(LoopTest, ADownWithoutAProbeOfItsOwnCountsAsADown) {
  struct Case {
    const char* name;
    bool deleted;  // announced deleted; else away from the listing
    int away;      // seconds without the interface or the listing
    int64_t holdBackMs;
  } cases[] = {
      {"interface deleted", true, 1, holdBackBaseMs},
      {"configuration away for a moment", false, 2, holdBackBaseMs},
      {"configuration away for longer than the decay", false,
       flapWindowSeconds + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakeClock clock;
    testing::FakeKernelRoutes kernel;
    host.clock = &clock;
    host.kernel = &kernel;
    ControlLoop loop(
        host, clock, [&host] { return host.listed(); }, &kernel);
    loop.SetCadence(MakeCadence(100, std::nullopt));
    ShellProber shell(loop, host, clock);
    auto cycle = [&] {
      shell.RunCycle();
      clock.Advance(1);
    };
    host.tunnels["wg.a"].rtt_ms = "5";
    host.tunnels["wg.b"].rtt_ms = "12";
    for (int i = 0; i < successUp; ++i) cycle();
    ASSERT_TRUE(loop.state().choice.routes.at("wg.b").Up);
    ASSERT_EQ(loop.SteadyFigures("wg.b")->holdBackMs, 0);

    if (c.deleted) {
      kernel.links_gone = {"wg.b"};
      kernel.Announce();
      loop.KernelEventCallsForCycle();
      EXPECT_FALSE(loop.state().choice.routes.at("wg.b").Up);
      host.tunnels["wg.b"].link = false;
      for (int i = 0; i < c.away; ++i) cycle();
      host.tunnels["wg.b"].link = true;
    } else {
      host.tunnels.erase("wg.b");
      for (int i = 0; i < c.away; ++i) cycle();
    }
    host.tunnels["wg.b"].rtt_ms = "30";
    cycle();
    const std::optional<CadenceFigures> f = loop.SteadyFigures("wg.b");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->holdBackMs, c.holdBackMs);
    EXPECT_EQ(f->smoothedRtt, 30000);
  }
}

// A probe address whose answer would not come from the peer (here the
// gateway's own address, then the unspecified one) keeps the tunnel down,
// at once even with misses forgiven, with a reason of its own in the state,
// said once per refusal; such an address is never pinged.
TEST_F(LoopTest, ARefusedProbeAddressIsDownWithItsReasonSaidOnce) {
  loop_.SetCadence(MakeCadence(kDefaultProbeIntervalMs, 3));
  testing::FakeLocalAddresses local;
  local.addresses = {"10.8.0.1"};
  ShellProber shell(loop_, host_, clock_, &local);
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      shell.RunCycle();
      clock_.Advance(1);
    }
  };
  auto down_lines = [&] {
    std::vector<std::string> out;
    for (const std::string& m : log_.messages()) {
      if (m.rfind("tunnel wg.b is down", 0) == 0) out.push_back(m);
    }
    return out;
  };
  auto pings_of_b = [&] {
    return std::count_if(host_.commands.begin(), host_.commands.end(),
                         [](const std::string& c) {
                           return c.rfind("{ ping -n -I wg.b", 0) == 0;
                         });
  };
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].addr = "10.8.0.1";
  host_.tunnels["wg.b"].rtt_ms = "0.02";
  cycles(successUp + 2);
  EXPECT_TRUE(rec("wg.a").Up);
  EXPECT_FALSE(rec("wg.b").Up);
  EXPECT_EQ(pings_of_b(), 0);
  const std::string local_reason =
      "probe address refused (10.8.0.1 is an address of this host)";
  EXPECT_EQ(loop_.ReasonText("wg.b"), local_reason);
  EXPECT_EQ(down_lines(),
            std::vector<std::string>{"tunnel wg.b is down: " + local_reason});
  ASSERT_EQ(host_.route_commands.size(), 1u);
  EXPECT_EQ(host_.route_commands[0], Route(" nexthop dev wg.a weight 256"));

  host_.tunnels["wg.b"].addr = "10.1.0.3";
  cycles(successUp);
  ASSERT_TRUE(rec("wg.b").Up);
  log_.clear();
  host_.tunnels["wg.b"].addr = "0.0.0.0";
  const auto pinged = pings_of_b();
  shell.RunCycle();
  EXPECT_FALSE(rec("wg.b").Up);
  cycles(3);
  EXPECT_EQ(pings_of_b(), pinged);
  EXPECT_EQ(down_lines(),
            std::vector<std::string>{"tunnel wg.b is down: probe address "
                                     "refused (0.0.0.0 is the unspecified "
                                     "address)"});
  EXPECT_EQ(loop_.ReasonText("wg.b"),
            "probe address refused (0.0.0.0 is the unspecified address)");
}

TEST_F(LoopTest, RttOnlyChangesNeverProgram) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "9";
  Cycles(successUp);
  for (const char* rtt : {"6", "7.5", "8", "12", "4"}) {
    host_.tunnels["wg.b"].rtt_ms = rtt;  // never enough to switch
    host_.tunnels["wg.a"].handshake = "1699999000\n";
    Cycles(17);
  }
  EXPECT_EQ(host_.route_commands.size(), 1u);
}

TEST_F(LoopTest, FailedProgrammingIsLoggedAndRetriedAfterTheDwell) {
  host_.tunnels["wg.a"] = {};
  host_.route_result = testing::Fail("exit status 2", "Error: boom.\n");
  Cycles(successUp);
  ASSERT_EQ(host_.route_commands.size(), 1u);
  std::vector<std::string> msgs = log_.messages();
  // The tunnel found and up, the main tunnel, the route-change line.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[4],
            "exit status 2: Error: boom. (route not programmed; the kernel "
            "keeps the route it had, if any)");
  EXPECT_FALSE(loop_.state().programmed.routesHash.has_value());
  Cycles(minDwell);  // same picture, inside the dwell: no attempt
  EXPECT_EQ(host_.route_commands.size(), 1u);
  host_.route_result = testing::Ok();
  Cycle();  // 16 s later: the same picture is tried again
  ASSERT_EQ(host_.route_commands.size(), 2u);
  EXPECT_EQ(host_.route_commands[1], host_.route_commands[0]);
  Cycles(40);
  EXPECT_EQ(host_.route_commands.size(), 2u);
  // The retry's route-change line; the retry held by the dwell is not said
  // again.
  msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[5], "<wg.a: up, rtt=5ms, weight=256, age=10>");
}

TEST_F(LoopTest, WallClockStepsDoNotHoldTheRouteBack) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  Cycles(successUp);
  clock_.wall -= 3600;
  host_.tunnels["wg.a"].rtt_ms = "";
  Cycles(17);
  EXPECT_EQ(host_.route_commands.size(), 2u);
}

TEST_F(LoopTest, FirstProgrammingIsDueRightAfterBoot) {
  clock_.boot = 0;
  host_.tunnels["wg.a"] = {};
  Cycles(successUp);
  EXPECT_EQ(host_.route_commands.size(), 1u);
}

// Fast withdrawal, as a table of scenarios on three tunnels (a 5 ms, b 20 ms,
// c 40 ms). Second 0 is the first programming (all three up in the third
// cycle); an event applies before the cycle of its second. Each scenario
// lists the programmings that follow, as "second: next hops", once with the
// option off and once with LANEFOLD_FAST_WITHDRAW=1.
struct WithdrawScenario {
  const char* name;
  std::vector<std::pair<int, std::string>> events;
  std::vector<std::string> off, on;
};

struct WithdrawRun {
  std::vector<std::string> programmed;  // "second: a:256 b:64"
  std::vector<std::string> commands;    // every command line, in order
  std::vector<std::string> log;         // log messages
};

// "a:256 b:64" from a route command, ascending by tunnel.
std::string NextHops(const std::string& command) {
  std::vector<std::string> hops;
  const std::string key = "nexthop dev wg.";
  for (size_t at = command.find(key); at != std::string::npos;
       at = command.find(key, at + 1)) {
    std::istringstream in(command.substr(at + key.size()));
    std::string name, word, weight;
    in >> name >> word >> weight;
    hops.push_back(name + ":" + weight);
  }
  std::sort(hops.begin(), hops.end());
  std::string out;
  for (const std::string& h : hops) out += (out.empty() ? "" : " ") + h;
  return out;
}

WithdrawRun RunWithdrawScenario(const WithdrawScenario& sc,
                                std::optional<std::string> option) {
  ScopedEnv subnet(kEnvSubnet, "10.8.0.0/16"), ip(kEnvPrivateIp, "10.8.0.1"),
      mtu(kEnvRoutesMtu, std::nullopt), fast(kEnvFastWithdraw, option);
  LogCapture log;
  FakeClock clock;
  FakeHost host;
  host.clock = &clock;
  ControlLoop loop(host, clock, [&host] { return host.listed(); });
  ShellProber shell(loop, host, clock);
  host.tunnels["wg.a"].rtt_ms = "5";
  host.tunnels["wg.b"].rtt_ms = "20";
  host.tunnels["wg.c"].rtt_ms = "40";
  for (int i = 0; i < 3; ++i) {
    shell.RunCycle();
    clock.Advance(1);
  }
  EXPECT_EQ(host.route_commands.size(), 1u);
  WithdrawRun run;
  for (int second = 1; second <= 40; ++second) {
    for (const auto& [at, event] : sc.events) {
      if (at != second) continue;
      const std::string ifc = "wg." + event.substr(0, 1);
      const std::string what = event.substr(2);
      if (event == "route fails") {
        host.route_result = testing::Fail("exit status 2", "Error: boom.\n");
      } else if (event == "route works") {
        host.route_result = testing::Ok();
      } else if (what == "cut") {
        host.tunnels[ifc].rtt_ms = "";
      } else if (what == "heal") {
        host.tunnels[ifc].rtt_ms = "5";
      } else if (what == "link down") {
        host.tunnels[ifc].link = false;
      } else if (what == "gone") {
        host.tunnels.erase(ifc);
      } else if (what == "new, down") {
        host.tunnels[ifc].link = false;
      } else if (what.rfind("rtt=", 0) == 0) {
        host.tunnels[ifc].rtt_ms = what.substr(4);
      } else {
        ADD_FAILURE() << "unknown event " << event;
      }
    }
    const size_t before = host.route_commands.size();
    shell.RunCycle();
    clock.Advance(1);
    for (size_t i = before; i < host.route_commands.size(); ++i)
      run.programmed.push_back(std::to_string(second) + ": " +
                               NextHops(host.route_commands[i]));
  }
  run.commands = host.commands;
  run.log = log.messages();
  return run;
}

const WithdrawScenario kWithdrawScenarios[] = {
    {"main tunnel cut inside the dwell",
     {{3, "a cut"}},
     {"16: b:256 c:64"},
     {"3: b:256 c:64"}},
    {"a healed tunnel waits for the dwell of the withdrawal",
     {{3, "a cut"}, {5, "a heal"}},
     {},  // back before the dwell ended: nothing to program
     {"3: b:256 c:64", "19: a:256 b:64 c:64"}},
    {"a second next hop that fails is withdrawn at once too",
     {{3, "a cut"}, {6, "c link down"}},
     {"16: b:256"},
     {"3: b:256 c:64", "6: b:256"}},
    {"a switch of the main tunnel by round-trip time waits",
     {{3, "c rtt=1"}},
     {"16: a:64 b:64 c:256"},
     {"16: a:64 b:64 c:256"}},
    {"a new tunnel that is down waits",
     {{3, "d new, down"}},
     {"16: a:256 b:64 c:64"},
     {"16: a:256 b:64 c:64"}},
    {"a next hop whose configuration is gone is withdrawn at once",
     {{3, "c gone"}},
     {"16: a:256 b:64"},
     {"3: a:256 b:64"}},
    {"a tunnel removed after its withdrawal waits",
     {{3, "c cut"}, {5, "c gone"}},
     {"16: a:256 b:64"},
     {"3: a:256 b:64", "19: a:256 b:64"}},
    {"all down programs nothing; the first back withdraws the others",
     {{3, "a cut"}, {3, "b cut"}, {3, "c cut"}, {5, "b heal"}},
     {"16: b:256"},
     {"7: b:256"}},
    {"after a failed withdrawal the retry waits for the dwell",
     {{3, "route fails"}, {3, "a cut"}, {4, "route works"}, {6, "c cut"}},
     {"16: b:256"},
     {"3: b:256 c:64", "19: b:256"}},
};

TEST(FastWithdrawTest, ScenarioTable) {
  for (const WithdrawScenario& sc : kWithdrawScenarios) {
    SCOPED_TRACE(sc.name);
    EXPECT_EQ(RunWithdrawScenario(sc, std::nullopt).programmed, sc.off);
    EXPECT_EQ(RunWithdrawScenario(sc, "1").programmed, sc.on);
  }
}

TEST(FastWithdrawTest, AnyOtherValueLeavesEveryCommandAndLineAsWithout) {
  for (const WithdrawScenario& sc : kWithdrawScenarios) {
    SCOPED_TRACE(sc.name);
    const WithdrawRun unset = RunWithdrawScenario(sc, std::nullopt);
    for (const char* value : {"", "0", "true", "yes", "on", " 1", "1 ", "01"}) {
      SCOPED_TRACE(std::string("LANEFOLD_FAST_WITHDRAW='") + value + "'");
      const WithdrawRun run = RunWithdrawScenario(sc, value);
      EXPECT_EQ(run.commands, unset.commands);
      EXPECT_EQ(run.log, unset.log);
    }
  }
}

}  // namespace
}  // namespace lanefold

namespace lanefold {
namespace {

TEST_F(LoopTest, AnEmptyListingIsSaidOnceAndTheReturnOfTunnels) {
  testing::TempDir etc;
  ScopedEnv dir(kEnvEtcDir, etc.path());
  const std::string pattern = etc.path() + "/*.*.conf";
  Cycles(3);
  host_.tunnels["wg.a"] = {};
  host_.tunnels["wg.b"] = {};
  Cycles(2);
  host_.tunnels.clear();
  Cycles(2);
  host_.tunnels["wg.c"] = {};
  Cycle();
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "no tunnel found: " + pattern +
                    " matches no file (a tunnel's file name has a dot before "
                    ".conf, like wg.a.conf)",
                "2 tunnels found: " + pattern,
                "tunnel wg.a appeared in the directory",
                "tunnel wg.b appeared in the directory",
                "no tunnel found: " + pattern +
                    " matches no file (a tunnel's file name has a dot before "
                    ".conf, like wg.a.conf)",
                "1 tunnel found: " + pattern,
                "tunnel wg.a left the directory",
                "tunnel wg.b left the directory",
                "tunnel wg.c appeared in the directory",
            }));
}

// The reason an empty listing gives is said again when it changes: the
// directory goes, comes back empty, goes again. The same reason twice in a
// row is said once.
TEST_F(LoopTest, AChangedReasonForNoTunnelIsSaidAgain) {
  testing::TempDir root;
  const std::string etc = root.File("wg");
  ScopedEnv dir(kEnvEtcDir, etc);
  const std::string missing = "no tunnel found: the configuration directory " +
                              etc + " (WIREGUARD_ETC_DIR) does not exist";
  const std::string none = "no tunnel found: " + etc +
                           "/*.*.conf matches no file (a tunnel's file name "
                           "has a dot before .conf, like wg.a.conf)";
  Cycles(2);
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  Cycles(2);
  ASSERT_EQ(rmdir(etc.c_str()), 0);
  Cycles(2);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{missing, none, missing}));
}

}  // namespace
}  // namespace lanefold

namespace lanefold {
namespace {

using testing::FakeKernelRoutes;

const char kWarnHead[] = "route to 10.8.0.0/16 ";
const char kWarnTail[] = "; putting it back";
const char kFight[] =
    "another program keeps changing the route to 10.8.0.0/16: lanefold puts "
    "it back at most once every 15 s (stop lanefold to manage the route by "
    "hand)";

class RestoreTest : public LoopTest {
 protected:
  // Two tunnels, programmed as wg.a 256 and wg.b 64 in the third cycle.
  void Programmed() {
    host_.tunnels["wg.a"].rtt_ms = "5";
    host_.tunnels["wg.b"].rtt_ms = "20";
    Cycles(successUp);
    ASSERT_EQ(host_.route_commands.size(), 1u);
    programmed_ = host_.route_commands[0];
    log_.clear();
  }
  size_t Programmings() const { return host_.route_commands.size(); }
  std::string programmed_;
};

TEST_F(RestoreTest, KernelRouteTable) {
  auto with_via = [] {
    KernelRoute r = FakeKernelRoutes::With({"wg.a:256", "wg.b:64"});
    r.hops[0].via = "10.0.0.1";
    return r;
  };
  auto of_type = [](RouteType type) {
    KernelRoute r = FakeKernelRoutes::With({});
    r.type = type;
    return r;
  };
  auto with = [](KernelRoute r, auto change) {
    change(r);
    return r;
  };
  const KernelRoute same = FakeKernelRoutes::With({"wg.a:256", "wg.b:64"});
  struct Case {
    const char* name;
    KernelRoute kernel;
    // What the warning says was found; nullptr: the route is left alone.
    const char* found;
  } cases[] = {
      {"the same route", FakeKernelRoutes::With({"wg.a:256", "wg.b:64"}),
       nullptr},
      {"the same next hops in another order",
       FakeKernelRoutes::With({"wg.b:64", "wg.a:256"}), nullptr},
      {"deleted", KernelRoute(), "is missing from the kernel"},
      {"a next hop dropped (a lone one shows no weight)",
       FakeKernelRoutes::With({"wg.a"}),
       "was changed outside lanefold, found: dev wg.a"},
      {"other weights", FakeKernelRoutes::With({"wg.a:1", "wg.b:1"}),
       "was changed outside lanefold, found: dev wg.a weight 1, dev wg.b "
       "weight 1"},
      {"another device", FakeKernelRoutes::With({"wg.a:256", "eth0:64"}),
       "was changed outside lanefold, found: dev wg.a weight 256, dev eth0 "
       "weight 64"},
      {"a next hop more",
       FakeKernelRoutes::With({"wg.a:256", "wg.b:64", "wg.c:64"}),
       "was changed outside lanefold, found: dev wg.a weight 256, dev wg.b "
       "weight 64, dev wg.c weight 64"},
      {"one device twice", FakeKernelRoutes::With({"wg.a:256", "wg.a:64"}),
       "was changed outside lanefold, found: dev wg.a weight 256, dev wg.a "
       "weight 64"},
      {"a gateway", with_via(),
       "was changed outside lanefold, found: via 10.0.0.1 dev wg.a weight "
       "256, dev wg.b weight 64"},
      {"a blackhole", of_type(RouteType::kBlackhole),
       "was changed outside lanefold, found: a blackhole route"},
      {"a throw route", of_type(RouteType::kThrow),
       "was changed outside lanefold, found: a throw route"},
      {"one device twice at the programmed weight",
       FakeKernelRoutes::With({"wg.a:256", "wg.a:256"}),
       "was changed outside lanefold, found: dev wg.a weight 256, dev wg.a "
       "weight 256"},
      {"the source address dropped",
       with(same, [](KernelRoute& r) { r.prefsrc.clear(); }),
       "was changed outside lanefold, found: dev wg.a weight 256, dev wg.b "
       "weight 64"},
      {"the MTU dropped", with(same, [](KernelRoute& r) { r.mtu.reset(); }),
       "was changed outside lanefold, found: dev wg.a weight 256, dev wg.b "
       "weight 64"},
      {"the MTU locked", with(same, [](KernelRoute& r) { r.mtuLocked = true; }),
       "was changed outside lanefold, found: dev wg.a weight 256, dev wg.b "
       "weight 64"},
      {"a name that would end the line",
       FakeKernelRoutes::With({"wg.a:256", "x\n[lanefold]:64"}),
       "was changed outside lanefold, found: dev wg.a weight 256, dev "
       "x\\x0a[lanefold] weight 64"},
  };
  Programmed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_.route = c.kernel;
    const size_t before = Programmings();
    log_.clear();
    Cycle();  // inside the dwell of the last programming
    if (c.found == nullptr) {
      EXPECT_EQ(Programmings(), before);
      EXPECT_TRUE(log_.messages().empty());
    } else {
      ASSERT_EQ(Programmings(), before + 1);
      EXPECT_EQ(host_.route_commands.back(), programmed_);
      const std::vector<std::string> msgs = log_.messages();
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[0], std::string(kWarnHead) + c.found + kWarnTail);
      EXPECT_EQ(msgs[1].rfind("<wg.a: up, rtt=5ms, weight=256", 0), 0u);
    }
    Cycles(minDwell + 1);  // past the dwell of the restoration: no fight
  }
}

TEST_F(RestoreTest, ARestorationIsCountedInTheStateAndTheMetrics) {
  Programmed();
  nlohmann::json j = nlohmann::json::parse(StateLine(loop_));
  EXPECT_EQ(j["routeRestorations"], 0);
  kernel_.route = KernelRoute();
  Cycle();
  ASSERT_EQ(Programmings(), 2u);
  EXPECT_EQ(loop_.state().programmed.ok, 2u);
  j = nlohmann::json::parse(StateLine(loop_));
  EXPECT_EQ(j["routeRestorations"], 1);
  EXPECT_EQ(j["pendingChange"], false);
  EXPECT_EQ(j["secondsSinceRouteChange"], 1);
  MetricsSnapshot s;
  FillMetrics(loop_, s);
  EXPECT_EQ(s.routeRestorations, 1u);
  EXPECT_EQ(s.programmingOk, 2u);
}

TEST_F(RestoreTest, AFightCostsOneProgrammingPerDwellAndIsLoggedOnce) {
  Programmed();
  // Another program deletes the route every cycle (twice a second in the
  // lab; once per cycle is all the loop can see).
  kernel_.route = KernelRoute();
  Cycle();
  ASSERT_EQ(Programmings(), 2u);  // the first restoration: at once
  for (int i = 0; i < minDwell; ++i) {
    kernel_.route = KernelRoute();
    Cycle();
  }
  EXPECT_EQ(Programmings(), 2u);  // held back for the dwell
  std::vector<std::string> msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0],
            std::string(kWarnHead) + "is missing from the kernel" + kWarnTail);
  EXPECT_EQ(msgs[2], kFight);
  log_.clear();
  kernel_.route = KernelRoute();
  Cycle();  // 16 s after the first restoration: the second
  EXPECT_EQ(Programmings(), 3u);
  kernel_.route = KernelRoute();
  Cycles(5);  // the same fight: held, not logged again
  EXPECT_EQ(Programmings(), 3u);
  msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 2u);  // the warning and the route-change line
  EXPECT_EQ(msgs[0].rfind(kWarnHead, 0), 0u);

  // The other program stops; the route is put back past the dwell and
  // stays for a dwell: the fight is over.
  Cycles(11);
  EXPECT_EQ(Programmings(), 4u);
  Cycles(minDwell + 1);
  EXPECT_EQ(Programmings(), 4u);
  log_.clear();
  kernel_.route = KernelRoute();
  Cycle();  // a new loss: at once again
  EXPECT_EQ(Programmings(), 5u);
  kernel_.route = KernelRoute();
  Cycle();  // and a new fight, logged again
  EXPECT_EQ(Programmings(), 5u);
  msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], kFight);
}

TEST_F(RestoreTest, NothingIsComparedBeforeTheFirstSuccessNorAfterAFailure) {
  host_.tunnels["wg.a"] = {};
  Cycles(2);  // nothing programmed yet: the kernel is not read
  EXPECT_EQ(kernel_.reads, 0);
  host_.route_result = testing::Fail("exit status 2", "Error: boom.\n");
  Cycle();
  ASSERT_EQ(Programmings(), 1u);
  Cycles(minDwell);  // the kernel holds nothing, but nothing is known either
  EXPECT_EQ(Programmings(), 1u);
  EXPECT_EQ(kernel_.reads, 0);
  host_.route_result = testing::Ok();
  Cycle();  // the retry rule: past the dwell
  EXPECT_EQ(Programmings(), 2u);
  EXPECT_EQ(loop_.state().programmed.restored, 0u);
  EXPECT_EQ(kernel_.reads, 1);  // what the kernel made of it
  Cycle();
  EXPECT_EQ(kernel_.reads, 2);
}

// While the kernel holds no route of the daemon's, a failed restoration is
// tried again every cycle, and said once: one warning, one route-change
// line, one error, then nothing until the retry that succeeds writes its
// route-change line. Failures count as failures, not as restorations, and
// start no fight.
TEST_F(RestoreTest, AFailedRestorationIsRetriedEveryCycleAndSaidOnce) {
  Programmed();
  kernel_.route = KernelRoute();
  host_.route_result = testing::Fail("exit status 2", "Error: boom.\n");
  Cycles(4);
  EXPECT_EQ(Programmings(), 5u);
  EXPECT_EQ(loop_.state().programmed.restored, 0u);
  EXPECT_EQ(loop_.state().programmed.failed, 4u);
  std::vector<std::string> msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0],
            std::string(kWarnHead) + "is missing from the kernel" + kWarnTail);
  EXPECT_EQ(msgs[1].rfind("<wg.a: up", 0), 0u);
  EXPECT_EQ(msgs[2].rfind("exit status 2: Error: boom.", 0), 0u);
  log_.clear();
  host_.route_result = testing::Ok();
  Cycle();
  ASSERT_EQ(Programmings(), 6u);
  EXPECT_EQ(host_.route_commands.back(), programmed_);
  EXPECT_EQ(loop_.state().programmed.restored, 1u);
  msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("<wg.a: up", 0), 0u);
  // Lost again at once: the fight rule counts from the restoration that
  // worked, and says so once.
  kernel_.route = KernelRoute();
  Cycles(3);
  EXPECT_EQ(Programmings(), 6u);
  msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], kFight);
}

// An outage that another program ends (it puts the route back before a
// restoration of lanefold's works) is over all the same: the next loss is a
// new outage, whose failed restoration says its warning, its route-change
// line and its error again.
TEST_F(RestoreTest, AnOutageEndedByAnotherProgramIsOver) {
  Programmed();
  const KernelRoute ours = kernel_.route;
  host_.route_result = testing::Fail("exit status 2", "Error: boom.\n");
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    kernel_.route = KernelRoute();
    Cycles(3);
    const std::vector<std::string> msgs = log_.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], std::string(kWarnHead) + "is missing from the kernel" +
                           kWarnTail);
    EXPECT_EQ(msgs[1].rfind("<wg.a: up", 0), 0u) << msgs[1];
    EXPECT_EQ(msgs[2].rfind("exit status 2: Error: boom.", 0), 0u) << msgs[2];
    log_.clear();
    kernel_.route = ours;  // put back by another program
    Cycle();
    EXPECT_TRUE(log_.messages().empty());
  }
  EXPECT_EQ(loop_.state().programmed.restored, 0u);
}

TEST_F(RestoreTest, AReadFailureRestoresNothingAndIsLoggedOnce) {
  Programmed();
  kernel_.read_error = "netlink: receive: Interrupted system call";
  kernel_.route = KernelRoute();
  Cycles(3);
  EXPECT_EQ(Programmings(), 1u);
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{
                "cannot read the kernel's route to 10.8.0.0/16: netlink: "
                "receive: Interrupted system call"});
  log_.clear();
  kernel_.read_error.clear();
  Cycle();
  EXPECT_EQ(Programmings(), 2u);
  std::vector<std::string> msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "reading the kernel's route to 10.8.0.0/16 works again");
}

TEST_F(RestoreTest, ThePendingPictureGoesInWithARestoration) {
  Programmed();
  host_.tunnels["wg.a"].rtt_ms = "";  // main cut: held by the dwell
  Cycle();
  EXPECT_EQ(Programmings(), 1u);
  kernel_.route = KernelRoute();
  Cycle();
  ASSERT_EQ(Programmings(), 2u);
  EXPECT_EQ(host_.route_commands[1], Route(" nexthop dev wg.b weight 256"));
  EXPECT_FALSE(loop_.PendingChange());
}

TEST_F(RestoreTest, AnAnnouncementEndsTheWaitOnlyForARouteToPutBack) {
  // No tunnel up yet: nothing would be programmed.
  kernel_.Announce();
  EXPECT_FALSE(loop_.KernelEventCallsForCycle());
  Programmed();
  struct Step {
    const char* name;
    KernelRoute kernel;
    bool announce;
    bool calls_for_check;
    bool want;
  } steps[] = {
      {"no announcement", KernelRoute(), false, true, false},
      {"an announcement of something else", KernelRoute(), true, false, false},
      {"the route in place", FakeKernelRoutes::With({"wg.a:256", "wg.b:64"}),
       true, true, false},
      {"the route lost", KernelRoute(), true, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    kernel_.route = s.kernel;
    kernel_.calls_for_check = s.calls_for_check;
    if (s.announce) kernel_.Announce();
    EXPECT_EQ(loop_.KernelEventCallsForCycle(), s.want);
  }
  Cycle();  // puts it back
  kernel_.route = KernelRoute();
  kernel_.Announce();
  // Lost again within the dwell: the cycle past the dwell puts it back.
  EXPECT_FALSE(loop_.KernelEventCallsForCycle());
  EXPECT_EQ(loop_.KernelEventFd(), kernel_.EventFd());
}

// While the listing is empty, a route lost is not put back from the records
// of the tunnels listed before, whichever prober runs (readings per round:
// a shell cycle, which then does nothing; per tunnel: native probes, which
// decided at once); the first round that lists tunnels again puts it back.
TEST_F(RestoreTest, AnEmptyListingPutsNothingBack) {
  Programmed();
  for (const ControlLoop::Readings readings :
       {ControlLoop::Readings::kPerRound, ControlLoop::Readings::kPerTunnel}) {
    SCOPED_TRACE(readings == ControlLoop::Readings::kPerRound ? "per round"
                                                              : "per tunnel");
    const size_t before = Programmings();
    const std::map<std::string, FakeHost::Tunnel> listed = host_.tunnels;
    host_.tunnels.clear();  // every configuration taken away
    Cycle();
    clock_.Advance(minDwell);
    kernel_.route = KernelRoute();  // and the route deleted by hand
    kernel_.Announce();
    EXPECT_FALSE(loop_.Announcements(readings));
    Cycle();
    EXPECT_EQ(Programmings(), before);
    EXPECT_FALSE(kernel_.route.present);

    host_.tunnels = listed;
    Cycle();
    ASSERT_EQ(Programmings(), before + 1);
    EXPECT_EQ(host_.route_commands.back(), programmed_);
    EXPECT_TRUE(kernel_.route.present);
    clock_.Advance(minDwell);
  }
}

// Several routes of the subnet's prefix in the slot: the daemon's route
// holds while any one of them is the one it programmed, wherever it stands
// in the dump; routes of another origin are named when the daemon's is
// gone.
TEST_F(RestoreTest, SlotTable) {
  const KernelRoute ours = FakeKernelRoutes::With({"wg.a:256", "wg.b:64"});
  const KernelRoute connected = FakeKernelRoutes::Connected("eth1");
  KernelRoute dhcp = FakeKernelRoutes::Connected("eth2");
  dhcp.protocol = 16;
  KernelRoute replaced = FakeKernelRoutes::With({"wg.b:1", "wg.c:1"});
  struct Case {
    const char* name;
    std::vector<KernelRoute> before;
    bool ours;
    std::vector<KernelRoute> after;
    // The warnings; empty: the route is left alone.
    std::vector<std::string> warnings;
  } cases[] = {
      {"ours first", {}, true, {connected}, {}},
      {"ours last", {connected, dhcp}, true, {}, {}},
      {"ours between", {connected}, true, {dhcp}, {}},
      {"ours absent beside a connected route",
       {connected},
       false,
       {},
       {std::string(kWarnHead) +
            "was changed outside lanefold, found: dev eth1 proto kernel" +
            kWarnTail,
        "route to 10.8.0.0/16 has routes of another origin in its place: dev "
        "eth1 proto kernel; putting it back takes the place of the first of "
        "them"}},
      {"two of another origin",
       {connected, dhcp},
       false,
       {},
       {std::string(kWarnHead) +
            "was changed outside lanefold, found: dev eth1 proto kernel; dev "
            "eth2 proto dhcp" +
            kWarnTail,
        "route to 10.8.0.0/16 has routes of another origin in its place: dev "
        "eth1 proto kernel; dev eth2 proto dhcp; putting it back takes the "
        "place of the first of them"}},
      {"replaced, and another origin beside",
       {replaced},
       false,
       {connected},
       {std::string(kWarnHead) +
            "was changed outside lanefold, found: dev wg.b weight 1, dev wg.c "
            "weight 1; dev eth1 proto kernel" +
            kWarnTail,
        "route to 10.8.0.0/16 has routes of another origin in its place: dev "
        "eth1 proto kernel; putting it back takes the place of the first of "
        "them"}},
  };
  Programmed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_.before = c.before;
    kernel_.after = c.after;
    kernel_.route = c.ours ? ours : KernelRoute();
    const size_t before = Programmings();
    log_.clear();
    Cycles(minDwell + 1);  // a restoration's dwell: no fight in the next case
    std::vector<std::string> msgs = log_.messages();
    if (c.warnings.empty()) {
      EXPECT_EQ(Programmings(), before);
      EXPECT_TRUE(msgs.empty());
    } else {
      EXPECT_EQ(Programmings(), before + 1);
      ASSERT_EQ(msgs.size(), 3u);
      msgs.pop_back();  // the route-change line
      EXPECT_EQ(msgs, c.warnings);
    }
  }
}

// The reference is what the kernel made of the command: a tunnel named
// after an interface's alternative name, which the kernel reports by its
// canonical name, is no loss, and neither is anything the kernel adds.
TEST_F(RestoreTest, TheReferenceIsWhatTheKernelMadeOfTheCommand) {
  kernel_.link_indexes = {{"alt.a", 7}, {"eth7", 7}};
  kernel_.canonical = {{"alt.a", "eth7"}};
  host_.tunnels["alt.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  Cycles(successUp);
  ASSERT_EQ(Programmings(), 1u);
  ASSERT_TRUE(loop_.state().programmed.reference.has_value());
  EXPECT_EQ(loop_.state().programmed.reference->hops[0].dev, "eth7");
  Cycles(2 * minDwell);
  EXPECT_EQ(Programmings(), 1u);
  // The tunnels found and up, the main tunnel, the route-change line.
  EXPECT_EQ(log_.messages().size(), 6u);
  kernel_.route = KernelRoute();
  Cycle();
  EXPECT_EQ(Programmings(), 2u);
}

// A programming that succeeds but leaves nothing in the slot: the log says
// once which setting likely put the route elsewhere, and nothing is put
// back until a programming is found again.
TEST(ReferenceLostTest, SaysWhichSettingAndRestoresNothing) {
  struct Case {
    const char* subnet;
    std::optional<std::string> mtu;
    const char* ip;
    const char* hint;
  } cases[] = {
      {"10.212.0.0/016", std::nullopt, "10.8.0.1",
       "WIREGUARD_SUBNET '10.212.0.0/016' is read by ip as 10.212.0.0/14 (a "
       "length with a leading 0 is octal, with 0x hexadecimal)"},
      {"10.212.0.0/0x10", std::nullopt, "10.8.0.1",
       "WIREGUARD_SUBNET '10.212.0.0/0x10' is read by ip as 10.212.0.0/16 (a "
       "length with a leading 0 is octal, with 0x hexadecimal)"},
      {"10.8.0.0/16", "1200 metric 7", "10.8.0.1",
       "WIREGUARD_ROUTES_MTU '1200 metric 7' holds more than an MTU"},
      {"10.8.0.0/16", "lock 1400", "10.8.0.1 metric 7",
       "WIREGUARD_PRIVATE_IP '10.8.0.1 metric 7' is not one address"},
      {"10.8.0.0/16", std::nullopt, "10.8.0.1",
       "another program may have changed it at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    ScopedEnv subnet(kEnvSubnet, c.subnet), ip(kEnvPrivateIp, c.ip),
        mtu(kEnvRoutesMtu, c.mtu);
    LogCapture log;
    FakeClock clock;
    FakeHost host;
    FakeKernelRoutes kernel;
    host.clock = &clock;
    host.kernel = &kernel;
    kernel.elsewhere = true;
    host.tunnels["wg.a"] = {};
    ControlLoop loop(
        host, clock, [&] { return host.listed(); }, &kernel);
    ShellProber shell(loop, host, clock);
    for (int i = 0; i < 3 * minDwell; ++i) {
      shell.RunCycle();
      clock.Advance(1);
      if (i == successUp) host.tunnels["wg.b"] = {};  // a second programming
    }
    EXPECT_EQ(host.route_commands.size(), 2u);
    const std::vector<std::string> msgs = log.messages();
    const std::string want = std::string("route to ") + c.subnet +
                             " is not in the kernel as just programmed (" +
                             c.hint +
                             "); a route lost outside lanefold is not put "
                             "back until the next programming";
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), want), 1);
    EXPECT_EQ(loop.state().programmed.restored, 0u);
    // Found again: watched again.
    kernel.elsewhere = false;
    host.tunnels.erase("wg.b");
    for (int i = 0; i < minDwell + 1; ++i) {
      shell.RunCycle();
      clock.Advance(1);
    }
    ASSERT_EQ(host.route_commands.size(), 3u);
    kernel.route = KernelRoute();
    shell.RunCycle();
    EXPECT_EQ(host.route_commands.size(), 4u);
    EXPECT_EQ(loop.state().programmed.restored, 1u);
  }
}

// Another program changes the route every 5 s for 40 s: one programming
// per dwell, and the fight is said once, not once per pause between its
// changes.
TEST_F(RestoreTest, AFightThatPausesIsSaidOnce) {
  Programmed();
  for (int t = 0; t < 40; ++t) {
    if (t % 5 == 0) kernel_.route = KernelRoute();
    Cycle();
  }
  const std::vector<std::string> msgs = log_.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), std::string(kFight)), 1);
  // Restorations at 0, 16 and 32 s.
  EXPECT_EQ(Programmings(), 4u);
}

// A tunnel whose interface the kernel announces deleted leaves the picture
// at once, so the restoration that follows programs the others.
TEST_F(RestoreTest, ATunnelAnnouncedGoneLeavesThePictureAtOnce) {
  Programmed();
  Cycles(minDwell + 1);
  kernel_.route = KernelRoute();  // dropped with the interface
  kernel_.links_gone = {"wg.b", "eth9"};
  kernel_.Announce();
  EXPECT_TRUE(loop_.KernelEventCallsForCycle());
  EXPECT_FALSE(rec("wg.b").Up);
  EXPECT_TRUE(loop_.StaleProbe("wg.b", clock_.BootNanoseconds()));
  EXPECT_FALSE(loop_.StaleProbe("wg.a", clock_.BootNanoseconds()));
  loop_.DecideIfAnyUp();
  ASSERT_EQ(Programmings(), 2u);
  EXPECT_EQ(host_.route_commands.back(), Route(" nexthop dev wg.a weight 256"));
}

// During an outage every announcement is of interest (a returning source
// address makes the route possible again) and calls for a retry, at most
// once per floor; otherwise only the links of the route kept.
TEST_F(RestoreTest, AnOutageListensToEverythingAndRetriesAtOnce) {
  kernel_.link_indexes = {{"wg.a", 3}, {"wg.b", 4}};
  Programmed();
  kernel_.Announce();
  kernel_.route = FakeKernelRoutes::With({"wg.a:256", "wg.b:64"});
  EXPECT_FALSE(loop_.KernelEventCallsForCycle());
  EXPECT_FALSE(kernel_.last_interest.everything);
  std::vector<int> links = kernel_.last_interest.links;
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<int>{3, 4}));

  // The source address removed: the kernel flushed the route, and `ip`
  // refuses it until the address is back.
  kernel_.route = KernelRoute();
  host_.route_result =
      testing::Fail("exit status 2", "Error: Invalid prefsrc address.\n");
  Cycle();
  ASSERT_EQ(Programmings(), 2u);
  kernel_.Announce();
  EXPECT_TRUE(loop_.KernelEventCallsForCycle());
  EXPECT_TRUE(kernel_.last_interest.everything);
  loop_.DecideIfAnyUp();
  ASSERT_EQ(Programmings(), 3u);
  kernel_.Announce();  // within the floor
  EXPECT_FALSE(loop_.KernelEventCallsForCycle());
  clock_.boot_ns = kRetryFloorNs;
  host_.route_result = testing::Ok();
  kernel_.Announce();  // the address is back
  EXPECT_TRUE(loop_.KernelEventCallsForCycle());
  loop_.DecideIfAnyUp();
  ASSERT_EQ(Programmings(), 4u);
  EXPECT_EQ(loop_.state().programmed.restored, 1u);
  kernel_.Announce();
  EXPECT_FALSE(loop_.KernelEventCallsForCycle());
  EXPECT_FALSE(kernel_.last_interest.everything);
}

}  // namespace
}  // namespace lanefold

namespace lanefold {
namespace {

// Puts an up record of `name` with round trip `rtt` in the table, as three
// good probes would.
void PutUp(LoopState& s, const char* name, int64_t rtt) {
  RouteInferface r;
  r.Interface = name;
  r.Up = true;
  r.Ok = 3;
  r.ProbeRtt = rtt;
  s.choice.routes[name] = r;
}

// Nexthop objects as a test sets them: Read() gives those of the range
// asked for (or fails with `read_error`), LinkIndex() the indexes a test
// sets.
class FakeNexthopReader : public NexthopReader {
 public:
  Error Read(uint32_t lo, uint32_t hi,
             std::vector<KernelNexthop>& out) override {
    ++reads;
    if (!read_error.empty()) return Error::New(read_error);
    out.clear();
    for (const KernelNexthop& o : objects)
      if (o.id >= lo && o.id <= hi) out.push_back(o);
    return Error::None();
  }
  int LinkIndex(const std::string& name) override {
    auto it = link_indexes.find(name);
    return it == link_indexes.end() ? 0 : it->second;
  }
  std::vector<KernelNexthop> objects;
  std::map<std::string, int> link_indexes;
  std::string read_error;  // non-empty: Read() fails with it
  int reads = 0;
};

// An IPv6 subnet's command is built against the nexthop objects the kernel
// holds, read before each change: another program's object at a tunnel's
// id is passed over and said once, not again at the next change; when the
// objects cannot be read nothing runs, and the error says that the route
// stayed.
TEST(LoopIpv6Test, NexthopObjectsReadBeforeEachChange) {
  ScopedEnv subnet(kEnvSubnet, "fd20::/64"), ip(kEnvPrivateIp, "fd00::1"),
      mtu(kEnvRoutesMtu, std::nullopt);
  LogCapture log;
  testing::FakeRunner runner;
  FakeClock clock;
  ControlLoop loop(runner, clock, [] { return std::vector<std::string>(); });
  FakeNexthopReader nexthops;
  const uint32_t block = *NexthopBlockFor("fd20::/64");
  const uint32_t a = NexthopIdFor(block, "wg.a");
  KernelNexthop foreign;
  foreign.id = a;
  foreign.family = AF_INET6;
  foreign.ifindex = 9;
  foreign.dev = "eth0";
  nexthops.objects = {foreign};
  nexthops.link_indexes = {{"wg.a", 3}, {"wg.b", 4}};
  loop.SetNexthopReader(&nexthops);
  LoopState& s = loop.TEST_mutable_state();
  auto up = [&s](const char* name, int64_t rtt) { PutUp(s, name, rtt); };
  auto said = [&log](const std::string& text) {
    int n = 0;
    for (const std::string& m : log.messages())
      n += m.find(text) != std::string::npos;
    return n;
  };
  up("wg.a", 1000);
  loop.DecisionStage();
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_NE(
      runner.commands[0].find("ip -6 nexthop add id " + std::to_string(a + 1) +
                              " dev wg.a proto 76 && "),
      std::string::npos)
      << runner.commands[0];
  EXPECT_EQ(said("nexthop id " + std::to_string(a) +
                 " holds an object lanefold did not make (dev eth0, proto "
                 "0); lanefold leaves it alone: wg.a's next hop takes id " +
                 std::to_string(a + 1)),
            1);
  up("wg.b", 2000);
  clock.Advance(minDwell + 1);
  loop.DecisionStage();
  ASSERT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(said("did not make"), 1);
  EXPECT_EQ(nexthops.reads, 2);

  nexthops.read_error = "netlink: nexthop dump: boom";
  s.choice.routes["wg.b"].Up = false;
  clock.Advance(minDwell + 1);
  loop.DecisionStage();
  EXPECT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(log.messages().back(),
            "cannot read the kernel's nexthop objects: netlink: nexthop dump: "
            "boom (route not programmed; the kernel keeps the route it had, "
            "if any)");
  EXPECT_FALSE(s.programmed.routesHash.has_value());
}

// An IPv4 subnet's route goes through the nexthop objects only with
// resilient groups: then each change reads the block first and a new main
// rewrites the group at its id; without them nothing is read and the
// multipath command runs as always, a reader set or not.
TEST(LoopResilientTest, Ipv4ThroughObjectsOnlyWithResilientGroups) {
  ScopedEnv subnet(kEnvSubnet, "10.8.0.0/16"), ip(kEnvPrivateIp, "10.8.0.1"),
      mtu(kEnvRoutesMtu, std::nullopt);
  LogCapture log;
  for (const bool resilient : {false, true}) {
    SCOPED_TRACE(resilient ? "resilient" : "multipath");
    testing::FakeRunner runner;
    FakeClock clock;
    ControlLoop loop(runner, clock, [] { return std::vector<std::string>(); });
    FakeNexthopReader nexthops;
    nexthops.link_indexes = {{"wg.a", 3}, {"wg.b", 4}};
    loop.SetNexthopReader(&nexthops);
    RouteGroupSettings groups;
    groups.resilient = resilient;
    groups.buckets = 128;
    groups.idleTimer = 120;
    loop.SetRouteGroups(groups);
    LoopState& s = loop.TEST_mutable_state();
    auto up = [&s](const char* name, int64_t rtt) { PutUp(s, name, rtt); };
    up("wg.a", 1000);
    up("wg.b", 30000);
    loop.DecisionStage();
    ASSERT_EQ(runner.commands.size(), 1u);
    if (!resilient) {
      EXPECT_EQ(runner.commands[0],
                "ip route replace 10.8.0.0/16 proto static scope global src "
                "10.8.0.1 mtu 1200 nexthop dev wg.a weight 256 nexthop dev "
                "wg.b weight 64");
      EXPECT_EQ(nexthops.reads, 0);
      continue;
    }
    const uint32_t block = *RouteNexthopBlock("10.8.0.0/16", groups);
    const std::string a = std::to_string(NexthopIdFor(block, "wg.a")),
                      b = std::to_string(NexthopIdFor(block, "wg.b")),
                      g = std::to_string(block);
    EXPECT_EQ(runner.commands[0],
              "ip -4 nexthop add id " + a + " dev wg.a proto 76 && " +
                  "ip -4 nexthop add id " + b + " dev wg.b proto 76 && " +
                  "ip nexthop add id " + g + " group " + a + ",256/" + b +
                  ",64 type resilient buckets 128 idle_timer 120 proto 76 && "
                  "ip route replace 10.8.0.0/16 proto static scope global src "
                  "10.8.0.1 mtu 1200 nhid " +
                  g);
    EXPECT_EQ(nexthops.reads, 1);
    // What the command made, as the kernel reports it.
    KernelNexthop na, nb, group;
    na.id = NexthopIdFor(block, "wg.a");
    nb.id = NexthopIdFor(block, "wg.b");
    for (KernelNexthop* n : {&na, &nb}) {
      n->protocol = kNexthopProtocol;
      n->family = AF_INET;
    }
    na.ifindex = 3;
    nb.ifindex = 4;
    group.id = block;
    group.protocol = kNexthopProtocol;
    group.group = true;
    group.other = true;
    group.resilient = true;
    group.buckets = 128;
    group.idleTimer = 12000;
    group.members = {{na.id, 256}, {nb.id, 64}};
    nexthops.objects = {na, nb, group};
    s.choice.routes["wg.b"].ProbeRtt = 500;
    s.choice.routes["wg.a"].ProbeRtt = 40000;
    clock.Advance(minDwell + 1);
    loop.DecisionStage();
    ASSERT_EQ(runner.commands.size(), 2u);
    EXPECT_EQ(runner.commands[1],
              "ip nexthop replace id " + g + " group " + b + ",256/" + a +
                  ",64 type resilient idle_timer 120 proto 76 && "
                  "ip route replace 10.8.0.0/16 proto static scope global src "
                  "10.8.0.1 mtu 1200 nhid " +
                  g);
    EXPECT_EQ(nexthops.reads, 2);
  }
}

}  // namespace
}  // namespace lanefold
