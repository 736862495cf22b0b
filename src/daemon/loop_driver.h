// The loop's drivers: they run the control loop (route/loop.h) or its
// native-probe form (route/native_loop.h) until the process is told to stop,
// and are where the loop meets the process: the cancellation token that the
// signals end it with, the watchdog, the state request, the kernel's
// announcements and the metrics file.
//
// Thread rules: a driver runs on the worker and owns the loop while it
// runs; only the CancelToken is shared with the main thread.
#ifndef LANEFOLD_DAEMON_LOOP_DRIVER_H_
#define LANEFOLD_DAEMON_LOOP_DRIVER_H_

#include "base/cancel.h"
#include "base/clock.h"
#include "host/notify.h"
#include "route/loop.h"
#include "route/loop_metrics.h"
#include "route/native_loop.h"

namespace lanefold {

// Runs cycles of `loop` until `ctx` is cancelled: a cancellation check before
// each cycle and a one-second wait after it that cancellation ends at once.
// A state request is answered with one log line during the wait (or right
// after the cycle under way) without shortening the wait; a kernel
// announcement after which the route must be put back ends the wait. With a
// notifier, every cycle starts with a watchdog message; with metrics, every
// cycle ends with writing them.
void loopWithContext(CancelToken& ctx, ControlLoop& loop,
                     Notifier* notifier = nullptr,
                     LoopMetrics* metrics = nullptr);

// loopWithContext for native probes: ticks and probes until `ctx` is
// cancelled, with the notifier's watchdog and the metrics at every tick and
// a state request answered at once. Probes under way at cancellation are
// waited for by the executor's owner.
void loopNative(CancelToken& ctx, ControlLoop& loop, NativeLoop& native,
                Clock& clock, Notifier* notifier = nullptr,
                LoopMetrics* metrics = nullptr);

}  // namespace lanefold

#endif  // LANEFOLD_DAEMON_LOOP_DRIVER_H_
