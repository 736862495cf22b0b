// The loop's driver: it runs a prober (route/prober.h: the shell's cycle or
// native probes) and the keeper it feeds (route/loop.h) on the worker's
// event loop until the process is told to stop, and is where the loop meets
// the process: the cancellation token that the signals end it with, the
// watchdog, the state request, the kernel's announcements and the metrics
// file, each wired here once for both probers.
//
// Thread rules: the driver runs on the worker and owns the keeper, the
// prober and the event loop while it runs; the CancelToken and
// StateRequest::Ask() are what the main thread uses.
#ifndef LANEFOLD_DAEMON_LOOP_DRIVER_H_
#define LANEFOLD_DAEMON_LOOP_DRIVER_H_

#include <atomic>
#include <functional>

#include "base/cancel.h"
#include "base/event_loop.h"
#include "host/control_socket.h"
#include "host/notify.h"
#include "route/health_check.h"
#include "route/loop.h"
#include "route/loop_metrics.h"
#include "route/prober.h"

namespace lanefold {

// The operator's request for a state report (SIGUSR1), from the main thread
// to the driver: a task on the worker's event loop that logs the state line
// there. Requests made before the worker gets to them count as one.
class StateRequest {
 public:
  explicit StateRequest(EventLoop& events) : events_(events) {}
  // Any thread.
  void Ask();
  // The worker: what answers a request; nullptr while nothing does (a
  // request is then dropped).
  void SetAnswer(std::function<void()> answer) { answer_ = std::move(answer); }

 private:
  EventLoop& events_;
  std::atomic<bool> pending_{false};
  std::function<void()> answer_;
};

// Runs `prober` feeding `loop` on `events` until `ctx` is cancelled: a
// round (a shell cycle, a native tick) whenever the prober has one due,
// with a cancellation check before it, and whatever else the prober has
// due in between; cancellation ends the wait at once, a round under way runs
// to its end. The kernel's announcements are taken as they come, and the
// keeper says whether they call for a round at once. A state request is
// answered with one log line on the worker, between rounds, without moving
// the next one. With a notifier, every round starts with a watchdog
// message and ends with the status line (sent when the picture changed,
// and for the main tunnel's round trip alone at most every
// kStatusRttSeconds: route/status.h); with
// metrics, every round ends with writing them. With a control socket, its
// clients are answered on `events` from the keeper's picture of the moment.
// With a track file, its value follows the keeper's health after every step
// and every announcement taken (written only when it changes).
void loopWithContext(CancelToken& ctx, EventLoop& events, ControlLoop& loop,
                     Prober& prober, Notifier* notifier = nullptr,
                     LoopMetrics* metrics = nullptr,
                     StateRequest* state = nullptr,
                     ControlSocket* control = nullptr,
                     TrackFile* track = nullptr);

}  // namespace lanefold

#endif  // LANEFOLD_DAEMON_LOOP_DRIVER_H_
