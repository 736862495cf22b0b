#include "daemon/loop_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/log.h"
#include "route/state_line.h"
#include "tunnel/policy.h"

namespace lanefold {

void loopWithContext(CancelToken& ctx, ControlLoop& loop, Notifier* notifier,
                     LoopMetrics* metrics) {
  while (!ctx.Cancelled()) {
    if (notifier != nullptr) notifier->Watchdog();
    if (metrics != nullptr) metrics->CycleStarting();
    loop.RunCycle();
    if (metrics != nullptr) metrics->CycleDone(loop);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(cycleWaitSeconds);
    const int events = loop.KernelEventFd();
    while (true) {
      CancelToken::Wake wake = ctx.WaitUntil(deadline, events);
      if (wake == CancelToken::Wake::kCancelled) return;
      if (wake == CancelToken::Wake::kTimeout) break;
      if (wake == CancelToken::Wake::kReadable) {
        if (loop.KernelEventCallsForCycle()) break;
        continue;
      }
      if (wake == CancelToken::Wake::kNudged) continue;
      writeLog(StateLine(loop));
    }
  }
}

void loopNative(CancelToken& ctx, ControlLoop& loop, NativeLoop& native,
                Clock& clock, Notifier* notifier, LoopMetrics* metrics) {
  while (!ctx.Cancelled()) {
    const bool tick = native.TickDue();
    if (tick) {
      if (notifier != nullptr) notifier->Watchdog();
      if (metrics != nullptr) metrics->CycleStarting();
    }
    const int64_t next = native.Step(tick);
    if (tick && metrics != nullptr) metrics->CycleDone(loop);
    const int64_t wait = std::max<int64_t>(0, next - clock.BootNanoseconds());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait);
    const int events = loop.KernelEventFd();
    while (true) {
      const CancelToken::Wake wake = ctx.WaitUntil(deadline, events);
      if (wake == CancelToken::Wake::kCancelled) return;
      if (wake == CancelToken::Wake::kReadable) {
        // Every tunnel's latest result is at hand: a route lost outside
        // the daemon goes back at once rather than at the next tick.
        if (loop.KernelEventCallsForCycle()) loop.DecideIfAnyUp();
        continue;
      }
      if (wake != CancelToken::Wake::kStateRequest) break;
      writeLog(StateLine(loop));
    }
  }
}

}  // namespace lanefold
