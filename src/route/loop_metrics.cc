/*
 * Turns the control loop's state into a snapshot after a cycle, formats it as text and hands that
 * to the writer. CycleStarting has to run before CycleDone, which measures from the time it
 * stored. Stopped has no loop to read, so figures it doesn't reset go out as the last cycle left
 * them.
 */
#include "route/loop_metrics.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "base/version.h"
#include "tunnel/health.h"

namespace lanefold {

void FillMetrics(const ControlLoop& loop, MetricsSnapshot& s) {
  const LoopState& state = loop.state();
  const ProgrammingRecord& p = state.programmed;
  const std::string* main = loop.CurrentMain();
  s.reasons.resize(std::size(kReasons));
  for (size_t i = 0; i < s.reasons.size(); ++i) s.reasons[i] = kReasons[i].name;
  // Rebuilt from nothing, so a tunnel gone from the table leaves no entry behind.
  s.tunnels.clear();
  for (const auto& [name, r] : state.choice.routes) {
    TunnelMetrics& t = s.tunnels.emplace_back();
    t.interface = r.Interface;
    t.up = r.Up;
    t.main = main != nullptr && *main == name;
    auto w = p.weights.find(name);
    // Taken from the programming record, not from r.Weight; a tunnel without an entry there shows
    // 0.
    t.routeWeight = w == p.weights.end() ? 0 : w->second;
    t.probeRttMicros = r.ProbeRtt;
    t.handshakeAge = r.Age;
    t.goodProbes = r.Ok;
    const ProbeHistory seen = loop.Seen(name);
    t.failedProbes = seen.failedInRow;
    t.reason = ReasonName(TunnelReasonKind(r, seen.latest));
    auto d = state.choice.probeNanos.find(name);
    // With no recorded time, the new entry keeps its initial value.
    if (d != state.choice.probeNanos.end()) t.lastProbeNanos = d->second;
    if (const std::optional<CadenceFigures> f = loop.SteadyFigures(name)) {
      t.holdBackMillis = f->holdBackMs;
      t.smoothedRttMicros = f->smoothedRtt;
      t.lossPpm = f->lossPpm;
    }
  }
  s.programmingOk = p.ok;
  s.programmingError = p.failed;
  s.lastProgrammedUnix = p.lastOkWall;
  s.routeRestorations = p.restored;
  s.pendingChange = loop.PendingChange();
}

LoopMetrics::LoopMetrics(Clock& clock, std::string path)
    : clock_(clock), writer_(std::move(path)) {
  snapshot_.startTimeUnix = clock_.WallSeconds();
  snapshot_.version = LanefoldVersion();
}

void LoopMetrics::CycleStarting() { cycleStart_ = clock_.BootNanoseconds(); }

void LoopMetrics::CycleDone(const ControlLoop& loop) {
  ++snapshot_.cycles;
  // Start 100 and end 350 give 250; a negative difference becomes 0.
  snapshot_.lastCycleNanos =
      std::max<int64_t>(0, clock_.BootNanoseconds() - cycleStart_);
  FillMetrics(loop, snapshot_);
  FormatMetrics(snapshot_, text_);
  writer_.Write(text_);
}

void LoopMetrics::Stopped() {
  // Nothing here sets this back to true, so a later CycleDone would still report a stopped daemon.
  snapshot_.running = false;
  snapshot_.tunnels.clear();
  snapshot_.pendingChange = false;
  FormatMetrics(snapshot_, text_);
  writer_.Write(text_);
}

}  // namespace lanefold
