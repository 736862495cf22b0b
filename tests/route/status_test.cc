#include "route/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "route/health_check.h"
#include "route/loop_fixture.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using StatusTest = testing::LoopTest;

// The status through a tunnel's life: each step changes the host, runs
// cycles, and the summary line, the table's lines and the JSON say the
// picture of that moment.
TEST_F(StatusTest, FollowsThePicture) {
  struct Step {
    const char* what;
    std::function<void()> change;
    int cycles;
    const char* summary;
    std::vector<std::string> lines;  // lines the table holds
    nlohmann::json fields;           // top-level JSON fields
    nlohmann::json b;                // fields of wg.b in the JSON
  } steps[] = {
      {"no tunnel",
       [] {},
       1,
       "no tunnels found",
       {"subnet:  10.8.0.0/16", "route:   not programmed yet, restored 0 times",
        "main:    none", "no tunnels"},
       {{"route", "not programmed yet"},
        {"main", nullptr},
        {"pendingChange", false},
        {"secondsSinceRouteChange", nullptr}},
       nullptr},
      {"two tunnels coming up",
       [&] {
         host_.tunnels["wg.a"].rtt_ms = "5.25";
         host_.tunnels["wg.b"] = {true, "10.1.0.3", "", "12"};
       },
       1,
       "0/2 tunnels up: no route programmed yet",
       {"TUNNEL  STATE  SINCE  WEIGHT  RTT     HANDSHAKE  FAILED  PROBE "
        "ADDRESS  REASON",
        "wg.a    down   1 s    0       5.2 ms  10 s ago   0       10.1.0.2"
        "       coming up (1 of 3)"},
       {{"route", "not programmed yet"}, {"main", nullptr}},
       {{"up", false},
        {"reason", "coming up (1 of 3)"},
        {"probeAddress", "10.1.0.3"},
        {"probeRtt", 12000},
        {"age", 10},
        {"secondsInState", 1},
        {"failedInRow", 0}}},
      {"both up: the faster is main",
       [] {},
       successUp - 1,
       "2/2 tunnels up, main wg.a 5 ms, route as programmed",
       {"main:    wg.a (5.2 ms)",
        "wg.b    up     1 s    64      12 ms   10 s ago   0       10.1.0.3"
        "       up"},
       {{"route", "as programmed"},
        {"main", "wg.a"},
        {"pendingChange", false},
        {"pendingInSeconds", nullptr},
        {"secondsSinceRouteChange", 1},
        {"routeRestorations", 0}},
       {{"up", true}, {"weight", 64}, {"secondsInState", 1}}},
      {"wg.b cut: held by the dwell",
       [&] { host_.tunnels["wg.b"].rtt_ms = ""; },
       2,
       "1/2 tunnels up, main wg.a 5 ms, route as programmed, change pending",
       {"route:   as programmed, restored 0 times, last change 3 s ago",
        "         change pending, goes in in 13 s",
        "wg.b    down   2 s    0       -       10 s ago   2       10.1.0.3"
        "       no ping answered"},
       {{"pendingChange", true},
        {"pendingInSeconds", 13},
        {"secondsSinceRouteChange", 3}},
       {{"up", false},
        {"weight", 0},
        {"probeRtt", -1},
        {"fail", 2},
        {"secondsInState", 2},
        {"failedInRow", 2},
        {"reason", "no ping answered"}}},
      {"past the dwell",
       [] {},
       minDwell,
       "1/2 tunnels up, main wg.a 5 ms, route as programmed",
       {"route:   as programmed, restored 0 times, last change 2 s ago",
        "wg.a    up     18 s   256     5.2 ms  10 s ago   0       10.1.0.2"
        "       up"},
       {{"pendingChange", false}, {"pendingInSeconds", nullptr}},
       {{"secondsInState", 17}, {"failedInRow", 17}}},
      {"every tunnel down",
       [&] { host_.tunnels["wg.a"].rtt_ms = ""; },
       1,
       "0/2 tunnels up: keeping the last route",
       {"main:    none"},
       {{"main", nullptr}, {"pendingChange", false}},
       {{"failedInRow", 18}, {"secondsInState", 18}}},
      {"wg.b loses its address",
       [&] { host_.tunnels["wg.b"].addr = ""; },
       1,
       "0/2 tunnels up: keeping the last route",
       {"wg.b    down   19 s   0       -    10 s ago   19      -            "
        "  no single-host allowed IP"},
       {},
       {{"probeAddress", nullptr}, {"reason", "no single-host allowed IP"}}},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    Cycles(s.cycles);
    const Status status = BuildStatus(loop_, clock_.BootNanoseconds());
    EXPECT_EQ(StatusSummary(status), s.summary);
    const std::string text = StatusText(status);
    for (const std::string& line : s.lines) {
      EXPECT_NE(text.find(line + "\n"), std::string::npos)
          << "no line \"" << line << "\" in\n"
          << text;
    }
    const std::string json_text = StatusJson(status);
    ASSERT_EQ(json_text.back(), '\n');
    const nlohmann::json j = nlohmann::json::parse(json_text);
    EXPECT_EQ(j["subnet"], "10.8.0.0/16");
    for (const auto& [key, value] : s.fields.items()) {
      EXPECT_EQ(j[key], value) << key;
    }
    if (s.b.is_null()) continue;
    ASSERT_EQ(j["tunnels"].size(), 2u);
    const nlohmann::json& b = j["tunnels"][1];
    EXPECT_EQ(b["interface"], "wg.b");
    for (const auto& [key, value] : s.b.items()) {
      EXPECT_EQ(b[key], value) << key;
    }
  }
}

// What the status says of the kernel's route through the states the
// keeper leaves it in, one after another.
TEST_F(StatusTest, SaysTheKernelsRouteAsTheKeeperKnowsIt) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  Cycles(successUp);
  ASSERT_EQ(host_.route_commands.size(), 1u);
  const KernelRoute ours = kernel_.route;
  struct Step {
    const char* what;
    std::function<void()> change;
    int cycles;
    const char* route;
  } steps[] = {
      {"programmed and found", [] {}, 1, "as programmed"},
      {"lost, and its restoration keeps failing",
       [&] {
         host_.route_result = testing::Fail("exit status 2", "Error: boom.\n");
         kernel_.route = KernelRoute();
       },
       3, "missing from the kernel"},
      {"put back by another program after a failed programming",
       [&] { kernel_.route = ours; }, 1,
       "unknown: the last programming failed"},
      {"programmed again, and not found where it was programmed",
       [&] {
         host_.route_result = CommandResult();
         kernel_.elsewhere = true;
       },
       minDwell + 1, "not found where it was programmed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    Cycles(step.cycles);
    const Status s = BuildStatus(loop_, clock_.BootNanoseconds());
    EXPECT_EQ(KernelRouteStateName(s.route), step.route);
    EXPECT_NE(StatusSummary(s).find(std::string(", route ") + step.route),
              std::string::npos)
        << StatusSummary(s);
  }
  EXPECT_EQ(host_.route_commands.size(), 5u);
}

// While every tunnel is down the route keeps its last next hops, but no
// tunnel that is down has a weight in the picture.
TEST_F(StatusTest, EveryTunnelDownWeighsNothing) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "12";
  Cycles(successUp);
  host_.tunnels["wg.a"].rtt_ms = "";
  host_.tunnels["wg.b"].rtt_ms = "";
  Cycle();
  const Status s = BuildStatus(loop_, clock_.BootNanoseconds());
  ASSERT_EQ(s.tunnels.size(), 2u);
  const nlohmann::json j = nlohmann::json::parse(StatusJson(s));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(s.tunnels[i].name);
    EXPECT_FALSE(s.tunnels[i].up);
    EXPECT_EQ(s.tunnels[i].weight, 0);
    EXPECT_EQ(j["tunnels"][i]["weight"], 0);
  }
  EXPECT_NE(StatusText(s).find("\nwg.a    down   1 s    0 "), std::string::npos)
      << StatusText(s);
}

// Spans in the unit an operator reads at a glance, each unit from twice
// the next smaller one, whole units rounded down.
TEST(StatusSpanTest, Table) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 s"},        {119, "119 s"},   {120, "2 min"}, {179, "2 min"},
      {7199, "119 min"}, {7200, "2 h"},    {10800, "3 h"}, {172799, "47 h"},
      {172800, "2 d"},   {864000, "10 d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Status s;
    s.secondsSinceRouteChange = c.seconds;
    EXPECT_NE(
        StatusText(s).find(std::string(", last change ") + c.text + " ago\n"),
        std::string::npos)
        << StatusText(s);
  }
}

// Round trips are rounded, not cut: with one decimal below 10 ms, whole
// milliseconds above and in the service manager's line.
TEST(StatusRttTest, Table) {
  struct Case {
    int64_t us;
    const char* table;
    const char* summary;
  } cases[] = {
      {960, "1.0 ms", "1 ms"},    {5'600, "5.6 ms", "6 ms"},
      {10'499, "10 ms", "10 ms"}, {10'500, "11 ms", "11 ms"},
      {12'999, "13 ms", "13 ms"}, {180'500, "181 ms", "181 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.us);
    Status s;
    s.route = KernelRouteState::kAsProgrammed;
    s.main = "wg.a";
    s.mainRttUs = c.us;
    TunnelStatus& t = s.tunnels.emplace_back();
    t.name = "wg.a";
    t.up = true;
    t.rttUs = c.us;
    const std::string text = StatusText(s);
    EXPECT_NE(text.find(std::string("main:    wg.a (") + c.table + ")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("  ") + c.table + "  "), std::string::npos)
        << text;
    EXPECT_EQ(StatusSummary(s), std::string("1/1 tunnels up, main wg.a ") +
                                    c.summary + ", route as programmed");
  }
}

// Requests are answered by name; anything else is one error line, with the
// request made safe to print.
TEST_F(StatusTest, AnswersRequests) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  Cycles(successUp);
  const Status s = BuildStatus(loop_, clock_.BootNanoseconds());
  struct Case {
    const char* request;
    std::string answer;
  } cases[] = {
      {"status", StatusText(s)},
      {"status\r", StatusText(s)},
      {"status json", StatusJson(s)},
      {"check", CheckAnswer(loop_, &kernel_)},
      {"check\r", CheckAnswer(loop_, &kernel_)},
      {"", "error: unknown request \"\"; known: status, status json, check\n"},
      {"STATUS",
       "error: unknown request \"STATUS\"; known: status, status "
       "json, check\n"},
      {"status  json",
       "error: unknown request \"status  json\"; known: "
       "status, status json, check\n"},
      {"status\x1b[2J\n",
       "error: unknown request \"status\\x1b[2J\\x0a\"; known: status, "
       "status json, check\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(AnswerRequest(loop_, clock_.BootNanoseconds(), c.request),
              c.answer);
  }
}

// With a probe cadence the table has the smoothed round trip, the loss and
// the hold-back before the reason, and the JSON the state line's keys; a
// tunnel serving its hold-back says so. Without one neither appears (the
// tables above).
TEST_F(StatusTest, SaysTheCadencesFigures) {
  loop_.SetCadence(MakeCadence(100, std::nullopt));
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "12";
  Cycles(successUp);
  // wg.b down three times: a hold-back of 4 s, longer than its three good
  // probes a second apart.
  for (int i = 0; i < 3; ++i) {
    host_.tunnels["wg.b"].rtt_ms = "";
    Cycle();
    host_.tunnels["wg.b"].rtt_ms = "12";
    Cycles(successUp);
  }
  const Status s = BuildStatus(loop_, clock_.BootNanoseconds());
  const std::string text = StatusText(s);
  EXPECT_NE(text.find("TUNNEL  STATE  SINCE  WEIGHT  RTT     HANDSHAKE  FAILED"
                      "  PROBE ADDRESS  SMOOTHED  LOSS 1 MIN  HOLD-BACK  "
                      "REASON\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  5.0 ms    0.0 %       -          up\n"),
            std::string::npos)
      << text;
  // Three of fifteen echoes lost.
  EXPECT_NE(text.find("  12 ms     20.0 %      4 s        held back (4000 "
                      "ms)\n"),
            std::string::npos)
      << text;
  const nlohmann::json b = nlohmann::json::parse(StatusJson(s))["tunnels"][1];
  EXPECT_EQ(b["up"], false);
  EXPECT_EQ(b["reason"], "held back (4000 ms)");
  EXPECT_EQ(b["holdBackMs"], 4000);
  EXPECT_EQ(b["smoothedRtt"], 12000);
  EXPECT_EQ(b["lossPpm"], 200000);
}

// A name that holds control characters cannot break the table or the JSON.
// A tunnel without a single-host peer: the prober's hint (native probes
// without a probe target) follows the reason in both forms, as in the state
// line.
TEST_F(StatusTest, NoAddressReasonCarriesTheProbersHint) {
  host_.tunnels["wg.a"].addr = "";
  Cycles(1);
  const std::string plain = "no single-host allowed IP";
  const std::string hint = "set LANEFOLD_PROBE_TARGET";
  const std::string hinted = plain + " (" + hint + ")";
  const int64_t now = clock_.BootNanoseconds();
  EXPECT_EQ(BuildStatus(loop_, now).tunnels.at(0).reason, plain);
  EXPECT_EQ(BuildStatus(loop_, now, hint).tunnels.at(0).reason, hinted);
  const nlohmann::json j =
      nlohmann::json::parse(AnswerRequest(loop_, now, "status json", hint));
  EXPECT_EQ(j["tunnels"][0]["reason"], hinted);
  EXPECT_NE(AnswerRequest(loop_, now, "status", hint).find(hinted),
            std::string::npos);
}

TEST_F(StatusTest, NamesAreEscaped) {
  host_.tunnels["wg\n.x"].rtt_ms = "5";
  Cycles(successUp);
  const Status s = BuildStatus(loop_, clock_.BootNanoseconds());
  EXPECT_EQ(StatusSummary(s),
            "1/1 tunnels up, main wg\\x0a.x 5 ms, route as "
            "programmed");
  const std::string text = StatusText(s);
  EXPECT_NE(text.find("main:    wg\\x0a.x (5.0 ms)\n"), std::string::npos)
      << text;
  EXPECT_EQ(nlohmann::json::parse(StatusJson(s))["main"], "wg\n.x");
}

// The service manager's line goes out when the picture changes, at once,
// and for the main tunnel's round trip alone at most every
// kStatusRttSeconds, the latest then; never the same line twice.
TEST(StatusPacerTest, PictureAtOnceRoundTripAtMostEveryTenSeconds) {
  auto status = [](int64_t up, int64_t rtt_us) {
    Status s;
    s.route = KernelRouteState::kAsProgrammed;
    for (int i = 0; i < 2; ++i) {
      TunnelStatus t;
      t.name = i == 0 ? "wg.a" : "wg.b";
      t.up = i < up;
      s.tunnels.push_back(t);
    }
    s.main = "wg.a";
    s.mainRttUs = rtt_us;
    return s;
  };
  struct Step {
    int64_t second;
    int64_t up;
    int64_t rttUs;
    // The line sent; nullptr: none.
    const char* sent;
  } steps[] = {
      {0, 2, 5000, "2/2 tunnels up, main wg.a 5 ms, route as programmed"},
      {1, 2, 5000, nullptr},
      {2, 2, 6000, nullptr},
      {3, 2, 5000, nullptr},
      {9, 2, 7000, nullptr},
      {10, 2, 7000, "2/2 tunnels up, main wg.a 7 ms, route as programmed"},
      {11, 2, 8000, nullptr},
      {12, 1, 8000, "1/2 tunnels up, main wg.a 8 ms, route as programmed"},
      {13, 2, 8000, "2/2 tunnels up, main wg.a 8 ms, route as programmed"},
      {14, 2, 9000, nullptr},
      {23, 2, 8000, nullptr},
      {24, 2, 8000, nullptr},
      {25, 2, 6000, "2/2 tunnels up, main wg.a 6 ms, route as programmed"},
  };
  StatusPacer pacer;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.second);
    const std::optional<std::string> line =
        pacer.Next(status(st.up, st.rttUs), st.second * 1'000'000'000LL);
    if (st.sent == nullptr) {
      EXPECT_FALSE(line) << *line;
    } else {
      EXPECT_EQ(line, st.sent);
    }
  }
}

}  // namespace
}  // namespace lanefold
