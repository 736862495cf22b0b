// What probes the tunnels for the keeper (route/loop.h): the shell's serial
// cycle (ShellProber, shell_prober.h) or native probes, each tunnel on its
// own cadence (NativeProber, native_prober.h). Both list the tunnels through
// the keeper, hand it a ProbeReading for every probe and tell it when a
// round (a cycle, a tick) has ended; the keeper alone decides when the route
// is decided on. One driver (daemon/loop_driver.h) runs either on the
// worker's event loop: it steps the prober when its next thing is due, with
// the watchdog and the metrics around every round.
//
// Thread rules: a prober belongs to the worker, like the keeper it feeds.
#ifndef LANEFOLD_ROUTE_PROBER_H_
#define LANEFOLD_ROUTE_PROBER_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "route/loop.h"

namespace lanefold {

class Prober {
 public:
  virtual ~Prober() = default;

  // How the readings reach the keeper, for its rule of when to decide.
  virtual ControlLoop::Readings readings() const = 0;
  // Whether a round is due at the clock's time.
  virtual bool RoundDue() = 0;
  // Does all that is due now, the round when `round` says so; returns the
  // boot-clock nanosecond of the next thing due.
  virtual int64_t Step(bool round) = 0;
  // The keeper asks for fresh probes: the next round is due now.
  virtual void RoundNow() = 0;
  // `step_now` is called on the worker when something arrives that is to be
  // taken before the time Step() last returned (a reading from a probe
  // thread); the driver then steps at once. nullptr removes it.
  virtual void SetStepNow(std::function<void()> step_now) { (void)step_now; }
  // What the reason "no single-host allowed IP" adds for the operator: how
  // such a tunnel could be probed; empty when nothing applies.
  virtual std::string_view NoAddressHint() const { return {}; }
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_PROBER_H_
