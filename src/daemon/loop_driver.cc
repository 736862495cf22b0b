/*
 * Drives the prober from one timer: each step lets it work, publishes the result and arms the
 * timer for the time it returned. Kernel announcements and the prober's step-now call can pull
 * that timer forward, while state and control requests leave it alone. Cancelling wakes the loop,
 * which unhooks its callbacks before returning.
 */
#include "daemon/loop_driver.h"

#include <cstdint>
#include <optional>

#include "base/log.h"
#include "route/state_line.h"
#include "route/status.h"

namespace lanefold {

void StateRequest::Ask() {
  if (pending_.exchange(true)) return;
  events_.Post([this] {
    // Cleared before answering, so a request that arrives while the answer runs posts a new task
    // instead of being lost.
    pending_ = false;
    if (answer_) answer_();
  });
}

void loopWithContext(CancelToken& ctx, EventLoop& events, ControlLoop& loop,
                     Prober& prober, Notifier* notifier, LoopMetrics* metrics,
                     StateRequest* state, ControlSocket* control,
                     TrackFile* track) {
  Clock& clock = events.clock();
  std::optional<EventLoop::TimerId> timer;
  std::function<void()> step;
  StatusPacer status;
  auto step_at = [&](int64_t at) {
    // At most one step is armed: a new time replaces the old one, so an early step leaves no
    // second chain of steps running.
    if (timer) events.CancelTimer(*timer);
    timer = events.AddTimer(at, [&] {
      timer.reset();
      step();
    });
  };
  step = [&] {
    if (ctx.Cancelled()) return;
    const bool round = prober.RoundDue();
    if (round) {
      if (notifier != nullptr) notifier->Watchdog();
      if (metrics != nullptr) metrics->CycleStarting();
    }
    const int64_t next = prober.Step(round);
    // Readings come between rounds too (native probes): a tunnel that went
    // down and took the route's last working next hop with it is said now.
    if (track != nullptr) track->Update(loop);
    if (round && metrics != nullptr) metrics->CycleDone(loop);
    if (round && notifier != nullptr) {
      const int64_t now = clock.BootNanoseconds();
      if (const std::optional<std::string> line =
              status.Next(BuildStatus(loop, now), now))
        notifier->Status(*line);
    }
    step_at(next);
  };

  ctx.SetWaker([&events] { events.Wake(); });
  prober.SetStepNow([&] { step_at(clock.BootNanoseconds()); });
  const int announcements = loop.KernelEventFd();
  events.Watch(announcements, [&] {
    const bool round_now = loop.Announcements(prober.readings());
    if (track != nullptr) track->Update(loop);
    if (!round_now) return;
    prober.RoundNow();
    step_at(clock.BootNanoseconds());
  });
  if (state != nullptr)
    state->SetAnswer([&loop, &prober] {
      writeLog(StateLine(loop, prober.NoAddressHint()));
    });
  if (control != nullptr) {
    control->Serve(events, [&loop, &clock, &prober](std::string_view request) {
      return AnswerRequest(loop, clock.BootNanoseconds(), request,
                           prober.NoAddressHint());
    });
  }

  step_at(clock.BootNanoseconds());
  while (!ctx.Cancelled()) events.RunOnce(true);

  // These callbacks refer to locals of this call and to the loop and prober, so they must go
  // before it returns. A state request still queued then finds no answer set.
  if (control != nullptr) control->Stop();
  if (state != nullptr) state->SetAnswer(nullptr);
  events.Unwatch(announcements);
  prober.SetStepNow(nullptr);
  if (timer) events.CancelTimer(*timer);
  ctx.SetWaker(nullptr);
}

}  // namespace lanefold
