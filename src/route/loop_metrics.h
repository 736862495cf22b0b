// The loop's metrics: the figures a cycle leaves (FillMetrics, a free
// function over a const loop, which also hands the metrics the reasons'
// names) and LoopMetrics, which writes them to the textfile at the end of
// every cycle.
//
// Thread rules: a LoopMetrics belongs to the worker, like its loop.
#ifndef LANEFOLD_ROUTE_LOOP_METRICS_H_
#define LANEFOLD_ROUTE_LOOP_METRICS_H_

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "metrics/textfile.h"
#include "route/loop.h"

namespace lanefold {

// Fills the tunnels, the reasons' names, the programming figures and the
// pending change of `s` from `loop`; leaves the cycle figures and the start
// time alone.
void FillMetrics(const ControlLoop& loop, MetricsSnapshot& s);

// Writes the metrics textfile at the end of every cycle. Counts the cycles
// and times their work on the boot clock. Belongs to the worker.
class LoopMetrics {
 public:
  // Reads the wall clock once: the daemon's start time.
  LoopMetrics(Clock& clock, std::string path);

  void CycleStarting();
  void CycleDone(const ControlLoop& loop);
  // On a clean stop: writes the file one last time, saying the daemon no
  // longer runs (lanefold_running 0) and with no tunnel in it, so that a
  // stopped daemon never shows a tunnel up. The counters stay as they were.
  void Stopped();

 private:
  Clock& clock_;
  TextfileWriter writer_;
  // Kept across cycles, with the file's text, so that a cycle's metrics
  // reuse the memory of the last.
  MetricsSnapshot snapshot_;
  std::string text_;
  int64_t cycleStart_ = 0;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_LOOP_METRICS_H_
