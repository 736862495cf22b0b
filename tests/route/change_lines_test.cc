#include "route/change_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route/loop_fixture.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using testing::LoopTest;

TEST(ChangeLinesTest, RoundTripsReadAsMilliseconds) {
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {
      {0, "0 ms"},          {400, "0.4 ms"},      {5000, "5 ms"},
      {12345, "12.345 ms"}, {1050, "1.05 ms"},    {1001, "1.001 ms"},
      {-1, "no answer"},    {3600000, "3600 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(RttText(c.us), c.text) << c.us;
}

TEST(ChangeLinesTest, TextsAndPriorities) {
  MainSwitch first{MainCause::kFirst, "wg.a", 5000, "", -1};
  MainSwitch down{MainCause::kOldDown, "wg.b", 7200, "wg.a", -1};
  MainSwitch gone{MainCause::kOldGone, "wg.b", 7000, "wg.a", -1};
  MainSwitch faster{MainCause::kFaster, "wg.b", 2000, "wg.a", 15000};
  const struct {
    ChangeLine line;
    const char* text;
    LogPriority priority;
  } cases[] = {
      {TunnelDownLine("wg.a", ReasonKind::kNoAnswer, "10.1.0.2"),
       "tunnel wg.a is down: no ping answered (probe address 10.1.0.2)",
       LogPriority::kWarning},
      {TunnelDownLine("wg.a", ReasonKind::kInterfaceDown, "fd00::2"),
       "tunnel wg.a is down: interface down (probe address fd00::2)",
       LogPriority::kWarning},
      // Without an address, or for a reason that pings nothing, none is
      // said: a stale one would mislead.
      {TunnelDownLine("wg.a", ReasonKind::kNoAnswer, ""),
       "tunnel wg.a is down: no ping answered", LogPriority::kWarning},
      {TunnelDownLine("wg.a", ReasonKind::kNoInterface, "10.1.0.2"),
       "tunnel wg.a is down: no such interface", LogPriority::kWarning},
      {TunnelDownLine("wg.a", ReasonKind::kNoAddress, "10.1.0.2"),
       "tunnel wg.a is down: no single-host allowed IP", LogPriority::kWarning},
      {TunnelUpLine("wg.a", 5400, "10.1.0.2"),
       "tunnel wg.a is up: rtt 5.4 ms (probe address 10.1.0.2)",
       LogPriority::kNotice},
      {RouteHeldLine(12),
       "route change held by the dwell, due in 12 s (route changes come "
       "more than 15 s apart)",
       LogPriority::kNotice},
      {HeldDroppedLine(),
       "held route change dropped: the tunnels are back as the route has "
       "them",
       LogPriority::kNotice},
      {HeldJoinedLine("wg.b", 7),
       "tunnel wg.b is down too: its withdrawal joins the held route change, "
       "due in 7 s",
       LogPriority::kNotice},
      {NotUpLine("wg.c\n", "no ping answered"),
       "tunnel wg.c\\x0a is not up 30 s after it appeared: no ping answered",
       LogPriority::kWarning},
      {AllDownLine({{"wg.a", 64}, {"wg.b", 256}, {"wg.c", 64}}),
       "every tunnel is down: keeping the last route over wg.b (weight 256), "
       "wg.a (weight 64), wg.c (weight 64)",
       LogPriority::kWarning},
      {AllDownLine({}), "every tunnel is down: no route was programmed yet",
       LogPriority::kWarning},
      {MainChangeLine(first), "main tunnel is wg.a (rtt 5 ms): first choice",
       LogPriority::kNotice},
      {MainChangeLine(down),
       "main tunnel is now wg.b (rtt 7.2 ms): wg.a is down",
       LogPriority::kNotice},
      {MainChangeLine(gone),
       "main tunnel is now wg.b (rtt 7 ms): wg.a left the directory",
       LogPriority::kNotice},
      {MainChangeLine(faster),
       "main tunnel is now wg.b (rtt 2 ms): faster than wg.a (rtt 15 ms) by "
       "more than 10 ms or 1.5 times",
       LogPriority::kNotice},
      {TunnelListedLine("wg.a", true), "tunnel wg.a appeared in the directory",
       LogPriority::kInfo},
      {TunnelListedLine("wg.a", false), "tunnel wg.a left the directory",
       LogPriority::kInfo},
      {SuppressedLine("wg.a", 3),
       "3 more changes of wg.a suppressed (at most 4 lines a minute per "
       "tunnel)",
       LogPriority::kNotice},
      {SuppressedLine("", 2),
       "2 more held route changes suppressed (at most 4 lines a minute)",
       LogPriority::kNotice},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line.text, c.text);
    EXPECT_EQ(c.line.priority, c.priority) << c.text;
  }
}

TEST(ChangeLinesTest, NamesAndAddressesAreEscaped) {
  const std::string name = "wg.\nx";
  const std::string addr = "10.1.0.2\x1b[2J";
  const std::vector<std::string> texts = {
      TunnelDownLine(name, ReasonKind::kNoAnswer, addr).text,
      TunnelUpLine(name, 1000, addr).text,
      AllDownLine({{name, 256}}).text,
      MainChangeLine({MainCause::kFaster, name, 1000, name, 9000}).text,
      TunnelListedLine(name, true).text,
      SuppressedLine(name, 1).text,
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find('\n'), std::string::npos) << t;
    EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
    EXPECT_NE(t.find("wg.\\x0ax"), std::string::npos) << t;
  }
}

constexpr int64_t kS = 1'000'000'000;

// Steps of one budget: at `at` seconds, a line of `key`; whether it passes
// and the count said before it.
struct Step {
  const char* key;
  double at;
  bool passes;
  int64_t before;
};

// A whole burst of `key` at `at` seconds, every line passing.
std::vector<Step> Burst(const char* key, double at) {
  return std::vector<Step>(kLineBurst, Step{key, at, true, 0});
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChangeLinesTest, BudgetLetsABurstThroughThenOneLinePerRefill) {
  const double refill = static_cast<double>(kLineRefillNs) / 1e9;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"past the burst a line waits for the refill; the count comes with it",
       Then(Burst("wg.a", 0), {{"wg.a", 4, false, 0},
                               {"wg.a", refill - 0.1, false, 0},
                               {"wg.a", refill, true, 2},
                               {"wg.a", refill + 1, false, 0},
                               {"wg.a", 2 * refill, true, 1},
                               {"wg.a", 2 * refill, false, 0}})},
      {"each key has its own bucket",
       Then(Burst("wg.a", 0),
            {{"wg.a", 0, false, 0}, {"wg.b", 0, true, 0}, {"", 0, true, 0}})},
      {"a quiet while fills the bucket, never beyond the burst",
       Then(Then(Burst("wg.a", 0), Burst("wg.a", 600)),
            {{"wg.a", 600, false, 0}})},
      {"refills add up over time",
       Then(Burst("wg.a", 0), {{"wg.a", 2.5 * refill, true, 0},
                               {"wg.a", 2.5 * refill, true, 0},
                               {"wg.a", 2.5 * refill, false, 0},
                               {"wg.a", 3 * refill, true, 1}})},
  };
  for (const auto& c : cases) {
    LineBudget budget;
    int i = 0;
    for (const Step& s : c.steps) {
      int64_t before = -1;
      const bool passes =
          budget.Take(s.key, static_cast<int64_t>(s.at * kS), &before);
      EXPECT_EQ(passes, s.passes) << c.name << ", step " << i;
      EXPECT_EQ(before, s.before) << c.name << ", step " << i;
      ++i;
    }
  }
}

TEST(ChangeLinesTest, ForgettingAKeyStartsItFull) {
  LineBudget budget;
  int64_t before = 0;
  for (int i = 0; i <= kLineBurst; ++i) budget.Take("wg.a", 0, &before);
  budget.Forget("wg.a");
  EXPECT_TRUE(budget.Take("wg.a", 0, &before));
  EXPECT_EQ(before, 0);
}

// ---- When the keeper says them. ----

// The messages of `log` whose text starts with one of `prefixes`.
std::vector<std::string> Starting(const std::vector<std::string>& msgs,
                                  std::vector<std::string> prefixes) {
  std::vector<std::string> out;
  for (const std::string& m : msgs) {
    for (const std::string& p : prefixes) {
      if (m.rfind(p, 0) == 0) {
        out.push_back(m);
        break;
      }
    }
  }
  return out;
}

// The loop's fixture with wg.a (5 ms) and wg.b (20 ms, its own probe
// address) both brought up.
class ChangeSaidTest : public LoopTest {
 protected:
  // Brings both up, wg.a the main tunnel, and clears the log; the boot
  // second of the route's programming.
  int64_t BothUp() {
    host_.tunnels["wg.a"].rtt_ms = "5";
    host_.tunnels["wg.b"].rtt_ms = "20";
    host_.tunnels["wg.b"].addr = "10.1.0.3";
    Cycles(successUp);
    log_.clear();
    return *loop_.state().programmed.lastChange;
  }
};

constexpr char kHeld[] = "route change held by the dwell, due in ";
constexpr char kHeldTail[] = " s (route changes come more than 15 s apart)";

TEST_F(ChangeSaidTest, StartSaysTheTunnelsFoundUpAndTheFirstMain) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  host_.tunnels["wg.b"].addr = "10.1.0.3";
  Cycle();
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "tunnel wg.a appeared in the directory",
                                 "tunnel wg.b appeared in the directory",
                             }));
  log_.clear();
  Cycles(successUp - 1);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.a is up: rtt 5 ms (probe address 10.1.0.2)",
                "tunnel wg.b is up: rtt 20 ms (probe address 10.1.0.3)",
                "main tunnel is wg.a (rtt 5 ms): first choice",
                "<wg.a: up, rtt=5ms, weight=256, age=10> "
                "<wg.b: up, rtt=20ms, weight=64, age=10>",
            }));
  log_.clear();
  Cycles(30);  // nothing changes, nothing is said
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ChangeSaidTest, ACutInsideTheDwellIsSaidWithWhenTheChangeGoesIn) {
  const int64_t programmed = BothUp();
  host_.tunnels["wg.a"].rtt_ms = "";
  const int64_t cut = clock_.boot;
  Cycle();
  const int64_t due = programmed + minDwell + 1 - cut;
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.a is down: no ping answered (probe address "
                "10.1.0.2)",
                "main tunnel is now wg.b (rtt 20 ms): wg.a is down",
                kHeld + std::to_string(due) + kHeldTail,
            }));
  log_.clear();
  // Once per pending change: the cycles that hold it say nothing more; the
  // one that programs it says the route.
  while (loop_.state().programmed.lastChange == programmed) Cycle();
  EXPECT_EQ(clock_.boot - 1, cut + due);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "<wg.b: up, rtt=20ms, weight=256, age=10> <wg.a: down>"}));
  log_.clear();
  // A second change inside the new dwell is a new pending change.
  host_.tunnels["wg.a"].rtt_ms = "5";
  Cycles(successUp);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.a is up: rtt 5 ms (probe address 10.1.0.2)",
                "main tunnel is now wg.a (rtt 5 ms): faster than wg.b (rtt "
                "20 ms) by more than 10 ms or 1.5 times",
                kHeld + std::to_string(minDwell + 1 - successUp) + kHeldTail,
            }));
}

TEST_F(ChangeSaidTest, AHeldChangeThatRevertsAndComesBackIsSaidAgain) {
  BothUp();
  host_.tunnels["wg.b"].rtt_ms = "";  // pending
  Cycle();
  host_.tunnels["wg.b"].rtt_ms = "20";  // back as programmed: none pending
  Cycles(successUp);
  host_.tunnels["wg.b"].rtt_ms = "";  // pending again
  Cycle();
  EXPECT_EQ(Starting(log_.messages(), {kHeld}).size(), 2u);
}

// A held change whose picture goes back before the dwell passed is said
// dropped, once; a later one is held anew.
TEST_F(ChangeSaidTest, AHeldChangeThatGoesBackIsSaidDropped) {
  BothUp();
  host_.tunnels["wg.b"].rtt_ms = "";  // pending, held
  Cycle();
  log_.clear();
  host_.tunnels["wg.b"].rtt_ms = "20";
  Cycles(successUp + 3);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.b is up: rtt 20 ms (probe address 10.1.0.3)",
                "held route change dropped: the tunnels are back as the "
                "route has them",
            }));
}

// A failure that comes while a change is held waits for it: said with the
// time the change goes in, once per tunnel.
TEST_F(ChangeSaidTest, AFailureJoiningAHeldChangeIsSaidWithItsDueTime) {
  host_.tunnels["wg.c"].rtt_ms = "30";
  host_.tunnels["wg.c"].addr = "10.1.0.4";
  const int64_t programmed = BothUp();
  host_.tunnels["wg.a"].rtt_ms = "";  // held
  Cycle();
  ASSERT_EQ(Starting(log_.messages(), {kHeld}).size(), 1u);
  log_.clear();
  Cycles(2);
  host_.tunnels["wg.c"].rtt_ms = "";  // joins it
  const int64_t now = clock_.boot;
  Cycles(3);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.c is down: no ping answered (probe address "
                "10.1.0.4)",
                "tunnel wg.c is down too: its withdrawal joins the held route "
                "change, due in " +
                    std::to_string(programmed + minDwell + 1 - now) + " s",
            }));
  // With fast withdrawal there is nothing to join: the failure goes in.
  testing::ScopedEnv fast(kEnvFastWithdraw, "1");
  host_.tunnels["wg.c"].rtt_ms = "30";
  Cycles(minDwell + successUp + 2);
  log_.clear();
  host_.tunnels["wg.c"].rtt_ms = "";
  Cycles(2);
  EXPECT_TRUE(Starting(log_.messages(), {"tunnel wg.c is down too"}).empty());
}

// A listed tunnel that never comes up is said once, 30 s after it
// appeared, with its reason; one that comes up in time is not.
TEST_F(ChangeSaidTest, ATunnelNotUpLongAfterItAppearedIsSaidOnce) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].link = false;
  Cycles(kNotUpAfterNs / 1'000'000'000 + 5);
  const std::vector<std::string> said =
      Starting(log_.messages(), {"tunnel wg.b is not up"});
  EXPECT_EQ(said, (std::vector<std::string>{
                      "tunnel wg.b is not up 30 s after it appeared: no such "
                      "interface"}));
  EXPECT_TRUE(Starting(log_.messages(), {"tunnel wg.a is not up"}).empty());
  Cycles(60);
  EXPECT_EQ(Starting(log_.messages(), {"tunnel wg.b is not up"}).size(), 1u);
  // Appearing again starts its count again.
  host_.tunnels.erase("wg.b");
  Cycle();
  host_.tunnels["wg.b"].link = false;
  log_.clear();
  Cycles(kNotUpAfterNs / 1'000'000'000 - 3);
  EXPECT_TRUE(Starting(log_.messages(), {"tunnel wg.b is not up"}).empty());
  Cycles(5);
  EXPECT_EQ(Starting(log_.messages(), {"tunnel wg.b is not up"}).size(), 1u);
}

TEST_F(ChangeSaidTest, EveryTunnelDownSaysTheRouteKeptThenOneComesBack) {
  const int64_t programmed = BothUp();
  host_.tunnels["wg.a"].rtt_ms = "";
  host_.tunnels["wg.b"].link = false;
  Cycles(5);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.a is down: no ping answered (probe address "
                "10.1.0.2)",
                "tunnel wg.b is down: no such interface",
                "every tunnel is down: keeping the last route over wg.a "
                "(weight 256), wg.b (weight 64)",
            }));
  log_.clear();
  host_.tunnels["wg.b"].link = true;
  Cycles(successUp);
  EXPECT_EQ(
      log_.messages(),
      (std::vector<std::string>{
          "tunnel wg.b is up: rtt 20 ms (probe address 10.1.0.3)",
          "main tunnel is now wg.b (rtt 20 ms): wg.a is down",
          kHeld +
              std::to_string(programmed + minDwell + 1 - (clock_.boot - 1)) +
              kHeldTail,
      }));
}

TEST_F(ChangeSaidTest, TheLastUpTunnelLeavingSaysEveryTunnelDown) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].link = false;
  Cycles(successUp);
  log_.clear();
  host_.tunnels.erase("wg.a");
  Cycle();
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.a left the directory",
                "every tunnel is down: keeping the last route over wg.a "
                "(weight 256)",
            }));
}

// A tunnel whose interface the kernel announces deleted is down at once,
// and said so, as its link check would find it.
TEST_F(ChangeSaidTest, ATunnelAnnouncedGoneIsSaidDownAtOnce) {
  BothUp();
  for (const char* gone : {"wg.b", "wg.a"}) {
    kernel_.links_gone = {gone};
    kernel_.Announce();
    loop_.KernelEventCallsForCycle();
  }
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "tunnel wg.b is down: no such interface",
                "tunnel wg.a is down: no such interface",
                "every tunnel is down: keeping the last route over wg.a "
                "(weight 256), wg.b (weight 64)",
            }));
}

TEST_F(ChangeSaidTest, WhyTheMainTunnelChanged) {
  const struct {
    const char* name;
    // Applied after wg.a (5 ms) and wg.b (20 ms) are up, wg.a the main.
    std::function<void(testing::FakeProbeHost&)> change;
    std::string line;
  } cases[] = {
      {"the main tunnel is cut", [](auto& h) { h.tunnels["wg.a"].rtt_ms = ""; },
       "main tunnel is now wg.b (rtt 20 ms): wg.a is down"},
      {"the main tunnel leaves the directory",
       [](auto& h) { h.tunnels.erase("wg.a"); },
       "main tunnel is now wg.b (rtt 20 ms): wg.a left the directory"},
      {"another tunnel is clearly faster",
       [](auto& h) { h.tunnels["wg.b"].rtt_ms = "2"; },
       "main tunnel is now wg.b (rtt 2 ms): faster than wg.a (rtt 5 ms) by "
       "more than 10 ms or 1.5 times"},
      {"another tunnel is faster, not clearly",
       [](auto& h) { h.tunnels["wg.b"].rtt_ms = "4"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    testing::FakeKernelRoutes kernel;
    testing::FakeProbeHost host;
    host.clock = &clock;
    host.kernel = &kernel;
    ControlLoop loop(
        host, clock, [&host] { return host.listed(); }, &kernel);
    ShellProber shell(loop, host, clock);
    auto cycle = [&] {
      shell.RunCycle();
      clock.Advance(1);
    };
    host.tunnels["wg.a"].rtt_ms = "5";
    host.tunnels["wg.b"].rtt_ms = "20";
    for (int i = 0; i < successUp; ++i) cycle();
    log_.clear();
    c.change(host);
    cycle();
    const std::vector<std::string> main =
        Starting(log_.messages(), {"main tunnel is"});
    EXPECT_EQ(main, c.line.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{c.line});
  }
}

TEST_F(ChangeSaidTest, TunnelsAppearingAndLeavingTheDirectory) {
  // Without links: they never come up, so only the listing speaks of them.
  host_.tunnels["wg.a"].link = false;
  Cycle();
  log_.clear();
  host_.tunnels["wg.b"].link = false;
  Cycle();
  EXPECT_EQ(Starting(log_.messages(), {"tunnel "}),
            std::vector<std::string>{"tunnel wg.b appeared in the directory"});
  log_.clear();
  host_.tunnels.erase("wg.a");
  Cycle();
  EXPECT_EQ(Starting(log_.messages(), {"tunnel "}),
            std::vector<std::string>{"tunnel wg.a left the directory"});
  log_.clear();
  // An empty listing leaves everything as it was: no tunnel left.
  host_.tunnels.clear();
  Cycle();
  host_.tunnels["wg.b"].link = false;
  Cycle();
  EXPECT_TRUE(Starting(log_.messages(), {"tunnel "}).empty());
}

TEST_F(ChangeSaidTest, AFlappingTunnelIsHeldToItsBudgetThenSaysWhatItLeftOut) {
  BothUp();
  // Down for a cycle, up for three: ten times in 40 s, 20 changes of wg.b.
  int changes = 0;
  for (int flap = 0; flap < 10; ++flap) {
    host_.tunnels["wg.b"].rtt_ms = "";
    Cycle();
    host_.tunnels["wg.b"].rtt_ms = "20";
    Cycles(successUp);
    changes += 2;
  }
  // The lines of wg.b: its changes and the counts of those left out.
  auto of_b = [&] {
    std::vector<std::string> out;
    for (const std::string& m : log_.messages()) {
      if (m.rfind("tunnel wg.b ", 0) == 0 ||
          m.find(" more changes of wg.b suppressed") != std::string::npos)
        out.push_back(m);
    }
    return out;
  };
  const std::vector<std::string> flapping = of_b();
  // The burst, and one line per refill over the 40 s.
  EXPECT_LE(flapping.size(), static_cast<size_t>(kLineBurst + 3));
  EXPECT_GE(flapping.size(), static_cast<size_t>(kLineBurst));
  // A quiet minute, then one change: first the count of the lines left out.
  Cycles(60);
  log_.clear();
  host_.tunnels["wg.b"].rtt_ms = "";
  Cycle();
  ++changes;
  const std::vector<std::string> after = of_b();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1],
            "tunnel wg.b is down: no ping answered (probe address 10.1.0.3)");
  // Every change is either said or counted.
  int said = 1;
  int counted = 0;
  for (const std::string& m : flapping) {
    if (m.rfind("tunnel ", 0) == 0) {
      ++said;
    } else {
      counted += std::stoi(m);
    }
  }
  ASSERT_EQ(after[0].find(" more changes of wg.b suppressed"),
            after[0].find(' '));
  counted += std::stoi(after[0]);
  EXPECT_EQ(said + counted, changes);
  // The held route changes of the flapping have their own budget.
  EXPECT_LE(Starting(log_.messages(), {kHeld}).size(), 1u);
}

}  // namespace
}  // namespace lanefold
