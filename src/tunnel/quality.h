// A tunnel's recent quality, judged over a window of its echoes rather
// than by its latest probe: the share of echoes lost, and the jitter of
// the answered ones' round trips, over the last `window` of the boot clock.
// Every echo is a sample, answered with its round trip or lost; a path
// with a little random loss then reads as the loss it has, where one lost
// probe would read as a dead tunnel.
//
// The figures are kept as running sums over the samples in the window, so
// adding a sample and reading the figures cost the same whatever the
// sample rate; a sample leaves the sums when it leaves the window.
//
// Thread rules: a plain value; a thread that owns one may use it.
#ifndef LANEFOLD_TUNNEL_QUALITY_H_
#define LANEFOLD_TUNNEL_QUALITY_H_

#include <cstdint>
#include <deque>
#include <optional>

namespace lanefold {

class QualityWindow {
 public:
  // `window_ns`: how far back the figures look, in boot nanoseconds.
  explicit QualityWindow(int64_t window_ns) : windowNs_(window_ns) {}

  // One echo at boot nanosecond `now`: answered in `rtt_us` microseconds,
  // or lost (nothing). Samples come in time order; one earlier than the
  // latest counts as taken at the latest's time.
  void Add(int64_t now, std::optional<int64_t> rtt_us);

  // Echoes in the window at `now`.
  int64_t Samples(int64_t now);
  // The share of them lost, from 0 to 1; nothing without a sample.
  std::optional<double> Loss(int64_t now);
  // The mean difference between the round trips of answered echoes that
  // followed each other in the window, in whole microseconds; nothing
  // before two answered echoes.
  std::optional<int64_t> Jitter(int64_t now);

 private:
  struct Sample {
    int64_t at = 0;
    bool answered = false;
    // The difference to the answered echo before it in the window, when
    // there is one.
    std::optional<int64_t> step;
  };
  // Drops the samples that left the window at `now` from the sums.
  void Expire(int64_t now);

  int64_t windowNs_;
  std::deque<Sample> samples_;
  int64_t lost_ = 0;
  int64_t steps_ = 0;
  int64_t stepSum_ = 0;
  // The round trip of the latest answered echo in the window.
  std::optional<int64_t> lastRtt_;
};

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_QUALITY_H_
