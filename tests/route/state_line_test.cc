#include "route/state_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "route/loop_fixture.h"
#include "route/loop_metrics.h"
#include "test_util.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using StateLineTest = testing::LoopTest;

TEST_F(StateLineTest, ReportsTheTable) {
  nlohmann::json j = nlohmann::json::parse(StateLine(loop_));
  EXPECT_EQ(j["tunnels"].size(), 0u);
  EXPECT_TRUE(j["main"].is_null());
  EXPECT_FALSE(j["pendingChange"].get<bool>());
  EXPECT_TRUE(j["secondsSinceRouteChange"].is_null());

  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg\"\\\n.b"].rtt_ms = "20";
  Cycles(successUp);
  host_.tunnels["wg.a"].rtt_ms = "";
  Cycles(4);
  j = nlohmann::json::parse(StateLine(loop_));
  ASSERT_EQ(j["tunnels"].size(), 2u);
  const auto& a = j["tunnels"][1];
  EXPECT_EQ(a["interface"], "wg.a");
  EXPECT_EQ(a["up"], false);
  EXPECT_EQ(a["ok"], 0);
  EXPECT_EQ(a["fail"], 4);
  EXPECT_EQ(a["age"], 10);
  EXPECT_EQ(a["probeRtt"], -1);
  EXPECT_EQ(a["weight"], 0);
  EXPECT_EQ(j["tunnels"][0]["interface"], "wg\"\\\n.b");
  EXPECT_EQ(j["main"], "wg\"\\\n.b");
  EXPECT_TRUE(j["pendingChange"].get<bool>());  // held back by the dwell
  EXPECT_EQ(j["secondsSinceRouteChange"], 5);
}

TEST_F(StateLineTest, SaysWhyATunnelIsWhatItIs) {
  struct Step {
    bool link;
    const char* addr;
    const char* rtt_ms;
    const char* reason;
  } steps[] = {
      {false, "10.1.0.2", "5", "no such interface"},
      {true, "", "5", "no single-host allowed IP"},
      {true, "10.1.0.2", "", "no ping answered"},
      {true, "10.1.0.2", "5", "coming up (1 of 3)"},
      {true, "10.1.0.2", "5", "coming up (2 of 3)"},
      {true, "10.1.0.2", "5", "up"},
      {true, "10.1.0.2", "5", "up"},
      {true, "10.1.0.2", "", "no ping answered"},
      {true, "10.1.0.2", "5", "coming up (1 of 3)"},
      {false, "10.1.0.2", "5", "no such interface"},
  };
  int i = 0;
  for (const Step& s : steps) {
    host_.tunnels["wg.a"] = {s.link, s.addr, "", s.rtt_ms};
    Cycle();
    nlohmann::json j = nlohmann::json::parse(StateLine(loop_));
    EXPECT_EQ(j["tunnels"][0]["reason"], s.reason) << "step " << i;
    ++i;
  }
}

// With a probe cadence, each tunnel also says its hold-back, smoothed round
// trip and loss, in the state line and the metrics alike; a tunnel whose
// good probes are in but whose hold-back is not served says so. The shell's
// cycles come a second apart here: each down doubles the hold-back from 1 s,
// and three good probes span 2 s.
TEST_F(StateLineTest, SaysTheCadencesFigures) {
  loop_.SetCadence(MakeCadence(100, std::nullopt));
  struct Step {
    const char* rtt_ms;
    const char* reason;
    int64_t hold_ms;
    int64_t smoothed;
  } steps[] = {
      {"5", "coming up (1 of 3)", 0, 5000},
      {"5", "coming up (2 of 3)", 0, 5000},
      {"5", "up", 0, 5000},
      {"", "no ping answered", 1000, -1},
      {"5", "coming up (1 of 3)", 1000, 5000},
      {"5", "coming up (2 of 3)", 1000, 5000},
      {"5", "up", 1000, 5000},
      {"", "no ping answered", 2000, -1},
      {"5", "coming up (1 of 3)", 2000, 5000},
      {"5", "coming up (2 of 3)", 2000, 5000},
      {"5", "up", 2000, 5000},
      {"", "no ping answered", 4000, -1},
      {"5", "coming up (1 of 3)", 4000, 5000},
      {"5", "coming up (2 of 3)", 4000, 5000},
      {"5", "held back (4000 ms)", 4000, 5000},
      {"5", "held back (4000 ms)", 4000, 5000},
      {"5", "up", 4000, 5000},
  };
  int i = 0;
  for (const Step& s : steps) {
    host_.tunnels["wg.a"].rtt_ms = s.rtt_ms;
    Cycle();
    const nlohmann::json a =
        nlohmann::json::parse(StateLine(loop_))["tunnels"][0];
    EXPECT_EQ(a["reason"], s.reason) << "step " << i;
    EXPECT_EQ(a["up"], std::string(s.reason) == "up") << "step " << i;
    EXPECT_EQ(a["holdBackMs"], s.hold_ms) << "step " << i;
    EXPECT_EQ(a["smoothedRtt"], s.smoothed) << "step " << i;
    ++i;
  }
  // Three of seventeen lost.
  const nlohmann::json a =
      nlohmann::json::parse(StateLine(loop_))["tunnels"][0];
  EXPECT_EQ(a["lossPpm"], 176471);
  MetricsSnapshot m;
  FillMetrics(loop_, m);
  ASSERT_EQ(m.tunnels.size(), 1u);
  EXPECT_EQ(m.tunnels[0].holdBackMillis, 4000);
  EXPECT_EQ(m.tunnels[0].smoothedRttMicros, 5000);
  EXPECT_EQ(m.tunnels[0].lossPpm, 176471);
}

// Without a cadence none of its keys or figures appear.
TEST_F(StateLineTest, SaysNoCadenceFiguresWithoutOne) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  Cycles(successUp);
  const nlohmann::json a =
      nlohmann::json::parse(StateLine(loop_))["tunnels"][0];
  for (const char* key : {"holdBackMs", "smoothedRtt", "lossPpm"})
    EXPECT_FALSE(a.contains(key)) << key;
  MetricsSnapshot m;
  FillMetrics(loop_, m);
  EXPECT_FALSE(m.tunnels[0].holdBackMillis);
  EXPECT_FALSE(m.tunnels[0].smoothedRttMicros);
  EXPECT_FALSE(m.tunnels[0].lossPpm);
}

// The state report shows the daemon's picture: a down tunnel weighs 0, main
// names an up tunnel or is null, and an age never read is -1. The metrics
// name the same main tunnel, also when every tunnel is down and no decision
// stage runs to choose another.
TEST_F(StateLineTest, TellsDownTunnelsAsTheyAre) {
  struct Tunnel {
    const char* name;
    bool up;
    int64_t weight, age;
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<Tunnel> want;
    std::optional<std::string> main;
    bool pending;
  } cases[] = {
      {"both up",
       [&] {
         host_.tunnels["wg.a"].rtt_ms = "5";
         host_.tunnels["wg.b"].rtt_ms = "20";
         Cycles(successUp);
       },
       {{"wg.a", true, mainRouteWeight, 10},
        {"wg.b", true, secondaryRoutesWeight, 10}},
       "wg.a",
       false},
      {"a new tunnel whose link is down",
       [&] {
         host_.tunnels["wg.c"].link = false;
         Cycle();
       },
       {{"wg.a", true, mainRouteWeight, 10},
        {"wg.b", true, secondaryRoutesWeight, 10},
        {"wg.c", false, 0, -1}},
       "wg.a",
       true},  // the new record waits for the dwell
      {"every tunnel down: no decision stage runs",
       [&] {
         host_.tunnels["wg.a"].rtt_ms = "";
         host_.tunnels["wg.b"].link = false;
         Cycle();
       },
       {{"wg.a", false, 0, 10}, {"wg.b", false, 0, 10}, {"wg.c", false, 0, -1}},
       std::nullopt,
       false},  // nothing to program: the route stays as it is
      {"the main tunnel's file gone, the others still down",
       [&] {
         host_.tunnels.erase("wg.a");
         Cycle();
       },
       {{"wg.b", false, 0, 10}, {"wg.c", false, 0, -1}},
       std::nullopt,
       false},
      {"another one back",
       [&] {
         host_.tunnels["wg.b"].link = true;
         Cycles(successUp);
       },
       {{"wg.b", true, mainRouteWeight, 10}, {"wg.c", false, 0, -1}},
       "wg.b",
       true},  // within the dwell of the first programming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    nlohmann::json j = nlohmann::json::parse(StateLine(loop_));
    ASSERT_EQ(j["tunnels"].size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& t = j["tunnels"][i];
      EXPECT_EQ(t["interface"], c.want[i].name);
      EXPECT_EQ(t["up"], c.want[i].up);
      EXPECT_EQ(t["weight"], c.want[i].weight);
      EXPECT_EQ(t["age"], c.want[i].age);
    }
    MetricsSnapshot m;
    FillMetrics(loop_, m);
    std::vector<std::string> mains;
    for (const TunnelMetrics& t : m.tunnels) {
      if (t.main) mains.push_back(t.interface);
    }
    if (c.main) {
      EXPECT_EQ(j["main"], *c.main);
      EXPECT_EQ(mains, std::vector<std::string>{*c.main});
    } else {
      EXPECT_TRUE(j["main"].is_null());
      EXPECT_EQ(mains, std::vector<std::string>{});
    }
    EXPECT_EQ(j["pendingChange"].get<bool>(), c.pending);
  }
}

}  // namespace
}  // namespace lanefold
