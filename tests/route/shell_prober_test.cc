// The shell's serial cycle: its schedule and the order of its probes.
#include "route/shell_prober.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/env.h"
#include "route/loop_fixture.h"
#include "test_util.h"
#include "tunnel/policy.h"
#include "tunnel/probe_text.h"

namespace lanefold {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedEnv;

constexpr int64_t kS = 1'000'000'000;

// The next cycle is due a second after the work of the last one, however
// long it took; the keeper's call for a round makes it due at once.
TEST(ShellProberTest, TheNextCycleIsDueASecondAfterTheWorkIsDone) {
  FakeClock clock;
  testing::FakeRunner runner;
  int cycles = 0;
  ControlLoop keeper(runner, clock, [&] {
    ++cycles;
    clock.boot_ns += 300'000'000;  // the cycle's commands take 0.3 s
    return std::vector<std::string>{};
  });
  ShellProber shell(keeper, runner, clock);
  const int64_t t0 = clock.BootNanoseconds();
  ASSERT_TRUE(shell.RoundDue());
  EXPECT_EQ(shell.Step(true), t0 + 300'000'000 + cycleWaitSeconds * kS);
  EXPECT_EQ(cycles, 1);
  EXPECT_FALSE(shell.RoundDue());
  // A step without the round runs nothing and keeps the time.
  EXPECT_EQ(shell.Step(false), t0 + 300'000'000 + cycleWaitSeconds * kS);
  EXPECT_EQ(cycles, 1);
  clock.SetBootNanoseconds(t0 + 1'299'999'999);
  EXPECT_FALSE(shell.RoundDue());
  clock.SetBootNanoseconds(t0 + 1'300'000'000);
  EXPECT_TRUE(shell.RoundDue());
  shell.Step(true);
  EXPECT_FALSE(shell.RoundDue());
  shell.RoundNow();
  EXPECT_TRUE(shell.RoundDue());
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(shell.readings(), ControlLoop::Readings::kPerRound);
}

// The cycle against a scripted host, with the kernel's route as the
// host's route commands leave it (the loop's fixture, which cycles through
// the shell prober).
using ShellCycleTest = testing::LoopTest;

TEST_F(ShellCycleTest, NewTunnelIsUpInItsThirdCycleAndProgrammedThen) {
  host_.tunnels["wg.a"] = {};
  for (int i = 1; i <= 3; ++i) {
    Cycle();
    EXPECT_EQ(rec("wg.a").Ok, i);
    EXPECT_EQ(rec("wg.a").Up, i == 3);
    EXPECT_EQ(rec("wg.a").ProbeRtt, 5000);
    EXPECT_EQ(rec("wg.a").Age, 10);
  }
  EXPECT_EQ(host_.route_commands,
            std::vector<std::string>{Route(" nexthop dev wg.a weight 256")});
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.a");
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.a appeared in the directory",
                "tunnel wg.a is up: rtt 5 ms (probe address 10.1.0.2)",
                "main tunnel is wg.a (rtt 5 ms): first choice",
                "<wg.a: up, rtt=5ms, weight=256, age=10>"}));
  // Five commands per tunnel and cycle, plus the route command.
  EXPECT_EQ(host_.commands.size(), 3u * 5 + 1);
}

TEST_F(ShellCycleTest, TunnelsAreProbedOneAfterAnotherInListOrder) {
  host_.tunnels["wg.b"].addr = "10.1.0.3";
  host_.tunnels["wg.a"] = {};
  Cycle();
  const std::vector<std::string> want = {
      LinkCheckCommand("wg.a"),        AllowedIpsCommand("wg.a"),
      HandshakeCommand("wg.a"),        PingCommand("wg.a", "10.1.0.2"),
      PingCommand("wg.a", "10.1.0.2"), LinkCheckCommand("wg.b"),
      AllowedIpsCommand("wg.b"),       HandshakeCommand("wg.b"),
      PingCommand("wg.b", "10.1.0.3"), PingCommand("wg.b", "10.1.0.3"),
  };
  EXPECT_EQ(host_.commands, want);
}

TEST_F(ShellCycleTest, EmptyDiscoveryKeepsEverything) {
  host_.tunnels["wg.a"] = {};
  Cycles(successUp);
  auto saved = host_.tunnels;
  host_.tunnels.clear();
  host_.commands.clear();
  const LoopState before = loop_.state();
  Cycles(30);
  EXPECT_TRUE(host_.commands.empty());
  EXPECT_EQ(loop_.state().choice.routes.size(), 1u);
  EXPECT_EQ(loop_.state().choice.mainRoute, before.choice.mainRoute);
  EXPECT_EQ(loop_.state().programmed.routesHash, before.programmed.routesHash);
  EXPECT_EQ(loop_.state().programmed.lastChange, before.programmed.lastChange);
}

TEST_F(ShellCycleTest, PruningDropsTheMainTunnelBeforeProbing) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  Cycles(successUp);
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.a");
  host_.tunnels.erase("wg.a");
  host_.tunnels["wg.b"].link = false;  // nothing up: no decision stage
  Cycle();
  EXPECT_FALSE(loop_.state().choice.mainRoute.has_value());
  EXPECT_EQ(loop_.state().choice.routes.count("wg.a"), 0u);
}

}  // namespace
}  // namespace lanefold
