// A tunnel's quality over its window of echoes, in fake time.
#include "tunnel/quality.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace lanefold {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;

// Samples at given times (answered with a round trip, or lost), then the
// figures read at a time.
TEST(QualityWindowTest, FiguresOverTheWindow) {
  struct Sample {
    int64_t at_ms;
    std::optional<int64_t> rtt_us;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    int64_t read_ms;
    int64_t samples_in;
    std::optional<double> loss;
    std::optional<int64_t> jitter;
  } cases[] = {
      {"nothing", {}, 0, 0, std::nullopt, std::nullopt},
      {"one answered", {{0, 5000}}, 0, 1, 0.0, std::nullopt},
      {"one lost", {{0, std::nullopt}}, 0, 1, 1.0, std::nullopt},
      {"steady", {{0, 5000}, {500, 5000}, {1000, 5000}}, 1000, 3, 0.0, 0},
      {"jitter is the mean step",
       {{0, 5000}, {500, 7000}, {1000, 4000}},
       1000,
       3,
       0.0,
       2500},
      {"a lost echo between two answered ones: they still make a step",
       {{0, 5000}, {500, std::nullopt}, {1000, 9000}},
       1000,
       3,
       1.0 / 3,
       4000},
      {"one in four lost", {{0, 10}, {1, {}}, {2, 10}, {3, 10}}, 3, 4, 0.25, 0},
      // Window 10 s: a sample 10 s old has left it.
      {"the oldest left the window",
       {{0, std::nullopt}, {5000, 5000}, {9000, 6000}},
       10000,
       2,
       0.0,
       1000},
      {"its step left with the echo before it",
       {{0, 1000}, {5000, 9000}, {9000, 10000}},
       10000,
       2,
       0.0,
       1000},
      {"the step past lost echoes left too",
       {{0, 1000}, {1000, {}}, {2000, {}}, {5000, 9000}, {9000, 10000}},
       10500,
       4,
       0.5,
       1000},
      {"all left",
       {{0, 5000}, {100, 6000}},
       20000,
       0,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityWindow w(10 * kS);
    for (const Sample& s : c.samples) w.Add(s.at_ms * kMs, s.rtt_us);
    EXPECT_EQ(w.Samples(c.read_ms * kMs), c.samples_in);
    const std::optional<double> loss = w.Loss(c.read_ms * kMs);
    ASSERT_EQ(loss.has_value(), c.loss.has_value());
    if (loss) {
      EXPECT_DOUBLE_EQ(*loss, *c.loss);
    }
    EXPECT_EQ(w.Jitter(c.read_ms * kMs), c.jitter);
  }
}

// After everything left, the next answered echo has no step to the ones
// before: the window starts over.
TEST(QualityWindowTest, AnEmptiedWindowStartsOver) {
  QualityWindow w(10 * kS);
  w.Add(0, 1000);
  w.Add(1 * kS, 50000);
  w.Add(30 * kS, 2000);
  EXPECT_EQ(w.Samples(30 * kS), 1);
  EXPECT_EQ(w.Jitter(30 * kS), std::nullopt);
  w.Add(31 * kS, 3000);
  EXPECT_EQ(w.Jitter(31 * kS), 1000);
}

// The running sums agree with the figures counted afresh from the samples
// in the window, through a long run of random echoes at a fast rate.
TEST(QualityWindowTest, RunningSumsMatchACountAfresh) {
  std::mt19937 rng(45);
  std::bernoulli_distribution lost(0.1);
  std::uniform_int_distribution<int64_t> rtt(1000, 60000);
  std::uniform_int_distribution<int64_t> gap(1, 40);
  QualityWindow w(2 * kS);
  struct Kept {
    int64_t at;
    std::optional<int64_t> rtt;
  };
  std::vector<Kept> all;
  int64_t now = 0;
  for (int i = 0; i < 5000; ++i) {
    now += gap(rng) * kMs;
    std::optional<int64_t> r;
    if (!lost(rng)) r = rtt(rng);
    w.Add(now, r);
    all.push_back({now, r});
    if (i % 97 != 0) continue;
    int64_t n = 0, lost_n = 0, steps = 0, sum = 0;
    std::optional<int64_t> prev;
    for (const Kept& k : all) {
      if (now - k.at >= 2 * kS) continue;
      ++n;
      if (!k.rtt) {
        ++lost_n;
        continue;
      }
      if (prev) {
        ++steps;
        sum += std::llabs(*k.rtt - *prev);
      }
      prev = k.rtt;
    }
    SCOPED_TRACE(i);
    ASSERT_EQ(w.Samples(now), n);
    ASSERT_DOUBLE_EQ(*w.Loss(now), static_cast<double>(lost_n) / n);
    if (steps == 0) {
      ASSERT_EQ(w.Jitter(now), std::nullopt);
    } else {
      ASSERT_EQ(w.Jitter(now), std::llround(static_cast<double>(sum) / steps));
    }
  }
}

}  // namespace
}  // namespace lanefold
