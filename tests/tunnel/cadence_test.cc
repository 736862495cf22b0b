// The probe cadence and its rules in fake time: the echo plan, the detect
// count, damping, smoothing and the loss window.
#include "tunnel/cadence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/health.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;

TEST(CadenceTest, IntervalDecidesTheEchoPlan) {
  struct Case {
    int64_t interval_ms;
    std::optional<int64_t> down_after;
    bool on;
    int echoes;
    int64_t wait_ms;
    int64_t down;
    // Next start of a probe begun at 10 s that took `took_ms`.
    int64_t took_ms, next_ms;
  } cases[] = {
      // The default: two echoes of a second, a pause after the probe.
      {kDefaultProbeIntervalMs, std::nullopt, false, sampleCount, 1000,
       failDownFast, 30, 11030},
      {1000, 3, false, sampleCount, 1000, 3, 2000, 13000},
      // A cadence: one echo waiting the interval, a steady rate.
      {100, std::nullopt, true, 1, 100, failDownFast, 30, 10100},
      {100, 3, true, 1, 100, 3, 100, 10100},
      // A probe that ran over is followed at once.
      {10, 5, true, 1, 10, 5, 25, 10025},
      // An echo never waits longer than pingTimeout.
      {5000, std::nullopt, true, 1, 1000, failDownFast, 1000, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    const Cadence cad = MakeCadence(c.interval_ms, c.down_after);
    EXPECT_EQ(cad.on, c.on);
    EXPECT_EQ(cad.echoes(), c.echoes);
    EXPECT_EQ(cad.echoWait().count(), c.wait_ms);
    EXPECT_EQ(cad.downAfter, c.down);
    EXPECT_EQ(cad.NextStart(10 * kS, 10 * kS + c.took_ms * kMs),
              c.next_ms * kMs);
  }
}

// 'o': an answered echo, 'x': a missed one, 'n': no probe address.
TEST(CadenceTest, DetectCountTakesATunnelDownAfterThatManyMisses) {
  struct Case {
    int64_t down_after;
    const char* probes;
    const char* up;  // '1' up after each probe, '0' down
  } cases[] = {
      {1, "oooxooo", "0010001"},
      {3, "oooxxoxxxooo", "001111110001"},
      {3, "oooxxxo", "0011100"},
      // A missing address takes it down whatever the count.
      {3, "ooonoo", "001000"},
      {2, "oooxoxox", "00111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probes);
    RouteInferface r;
    const std::string probes = c.probes;
    for (size_t i = 0; i < probes.size(); ++i) {
      ProbeReading p;
      p.linkUp = true;
      p.hasAddress = probes[i] != 'n';
      p.age = 5;
      p.rtt = probes[i] == 'o' ? 5000 : -1;
      ApplyReading(r, p, c.down_after);
      EXPECT_EQ(r.Up, c.up[i] == '1') << "probe " << i;
    }
  }
}

TEST(CadenceTest, AnOldHandshakeStillTakesATunnelDownOnItsFirstMiss) {
  RouteInferface r;
  ProbeReading good{true, true, 5, 5000, false};
  for (int i = 0; i < successUp; ++i) ApplyReading(r, good, 3);
  ASSERT_TRUE(r.Up);
  ProbeReading miss{true, true, handshakeAgeDown + 1, -1, false};
  ApplyReading(r, miss, 3);
  EXPECT_FALSE(r.Up);
}

// A script of damping events at fake times, with the hold-back expected
// after each and whether a tunnel with its good probes would be admitted.
TEST(CadenceTest, DampingHoldsBackARecentlyDownTunnel) {
  enum Kind { kDown, kUp, kOk, kMiss };
  struct Event {
    int64_t at_ms;
    Kind kind;
    int64_t hold_ms;
    bool admits;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"never down: never held back",
       {{0, kOk, 0, true}, {100, kMiss, 0, true}, {200, kOk, 0, true}}},
      {"one down: a second of answers",
       {{0, kDown, holdBackBaseMs, false},
        {100, kOk, holdBackBaseMs, false},
        {1000, kOk, holdBackBaseMs, false},
        {1100, kOk, holdBackBaseMs, true}}},
      {"a miss starts the proof over",
       {{0, kDown, 1000, false},
        {100, kOk, 1000, false},
        {900, kMiss, 1000, false},
        {1000, kOk, 1000, false},
        {1900, kOk, 1000, false},
        {2000, kOk, 1000, true}}},
      {"each down doubles it",
       {{0, kDown, 1000, false},
        {1100, kUp, 1000, false},
        {2000, kDown, 2000, false},
        {4000, kUp, 2000, false},
        {5000, kDown, 4000, false},
        {6000, kOk, 4000, false},
        {9999, kOk, 4000, false},
        {10000, kOk, 4000, true}}},
      {"staying up a window halves it, and again",
       {{0, kDown, 1000, false},
        {0, kUp, 1000, false},
        {1, kDown, 2000, false},
        {1, kUp, 2000, false},
        {2, kDown, 4000, false},
        {2, kUp, 4000, false},
        {2 + flapWindowSeconds * 1000 - 1, kOk, 4000, false},
        {2 + flapWindowSeconds * 1000, kOk, 2000, false},
        {2 + 2 * flapWindowSeconds * 1000, kOk, 1000, true},
        {2 + 3 * flapWindowSeconds * 1000, kOk, 0, true},
        {2 + 9 * flapWindowSeconds * 1000, kDown, 1000, false}}},
      {"no decay while down",
       {{0, kDown, 1000, false},
        {0, kUp, 1000, false},
        {1, kDown, 2000, false},
        {10 * flapWindowSeconds * 1000, kOk, 2000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlapDamping d;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      const int64_t now = e.at_ms * kMs;
      switch (e.kind) {
        case kDown:
          d.Probe(now, false);
          d.Down(now);
          break;
        case kUp:
          d.Up(now);
          break;
        case kOk:
          d.Probe(now, true);
          break;
        case kMiss:
          d.Probe(now, false);
          break;
      }
      EXPECT_EQ(d.HoldBackMs(now), e.hold_ms) << "event " << i;
      EXPECT_EQ(d.Admits(now), e.admits) << "event " << i;
    }
  }
}

TEST(CadenceTest, DampingIsCapped) {
  FlapDamping d;
  for (int i = 0; i < 30; ++i) {
    d.Down(i * kS);
    d.Up(i * kS);
  }
  d.Down(31 * kS);
  EXPECT_EQ(d.HoldBackMs(31 * kS), holdBackCapMs);
  // The cap is reached, not piled up: one window up takes it down a step.
  d.Up(32 * kS);
  EXPECT_EQ(d.HoldBackMs(32 * kS + flapWindowSeconds * kS), holdBackCapMs / 2);
}

TEST(CadenceTest, OneSlowSampleBarelyMovesTheSmoothedRoundTrip) {
  struct Case {
    int64_t interval_ms;
    int64_t steady, slow;
    int64_t most;  // the smoothed figure right after the slow sample
  } cases[] = {
      {100, 22000, 34000, 22500},
      {20, 22000, 34000, 22100},
      {1000, 22000, 34000, 26000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    RttSmoothing s;
    int64_t now = 0;
    EXPECT_FALSE(s.Micros());
    for (int i = 0; i < 50; ++i, now += c.interval_ms * kMs)
      s.Add(now, c.steady);
    EXPECT_EQ(s.Micros(), c.steady);
    s.Add(now, c.slow);
    EXPECT_GT(*s.Micros(), c.steady);
    EXPECT_LE(*s.Micros(), c.most);
  }
}

TEST(CadenceTest, SmoothedRoundTripFollowsALastingChangeInSeconds) {
  RttSmoothing s;
  int64_t now = 0;
  for (; now < 10 * kS; now += 100 * kMs) s.Add(now, 20000);
  // A lasting change: after three time constants the mean is within 5 %.
  const int64_t until = now + 3 * rttSmoothingSeconds * kS;
  for (; now <= until; now += 100 * kMs) s.Add(now, 40000);
  EXPECT_GT(*s.Micros(), 38900);
  // Unanswered echoes are no samples.
  s.Add(now, -1);
  EXPECT_GT(*s.Micros(), 38900);
  s.Reset();
  s.Add(now, 7000);
  EXPECT_EQ(s.Micros(), 7000);
}

TEST(CadenceTest, LossCountsTheLastMinute) {
  struct Case {
    const char* name;
    // Echoes every 100 ms from 0 for `seconds`, every `lose`-th lost.
    int64_t seconds;
    int lose;
    int64_t read_at_s;
    std::optional<double> lost;
  } cases[] = {
      {"none sent", 0, 0, 5, std::nullopt},
      {"all answered", 10, 0, 10, 0.0},
      {"one in ten", 30, 10, 30, 0.1},
      {"all lost", 5, 1, 5, 1.0},
      {"gone out of the window", 10, 1, 10 + lossWindowSeconds, std::nullopt},
      // The window's edges: the second a minute ago is out, the one after
      // it in.
      {"in its last second", 1, 1, lossWindowSeconds - 1, 1.0},
      {"a minute old", 1, 1, lossWindowSeconds, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossWindow w;
    int n = 0;
    for (int64_t t = 0; t < c.seconds * kS; t += 100 * kMs) {
      ++n;
      w.Add(t, !(c.lose > 0 && n % c.lose == 0));
    }
    const std::optional<double> got = w.Lost(c.read_at_s * kS);
    ASSERT_EQ(got.has_value(), c.lost.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.lost, 1e-9);
    }
  }
}

TEST(CadenceTest, LossWindowSlidesOverOldSeconds) {
  LossWindow w;
  // A minute lost, then a minute answered: only the answers count.
  for (int64_t t = 0; t < 60 * kS; t += kS) w.Add(t, false);
  for (int64_t t = 60 * kS; t < 120 * kS; t += kS) w.Add(t, true);
  EXPECT_EQ(w.Lost(119 * kS), 0.0);
  // Half a minute later, half the window holds answers, none lost.
  EXPECT_EQ(w.Lost(150 * kS), 0.0);
  w.Add(150 * kS, false);
  EXPECT_NEAR(*w.Lost(150 * kS), 1.0 / 30.0, 1e-9);
}

}  // namespace
}  // namespace lanefold
