// The worker's event loop: one poll() that serves descriptor handlers,
// timers and tasks handed over from other threads.
//
// - Watch(fd, handler): the handler runs whenever `fd` is readable, until
//   Unwatch(fd).
// - AddTimer(at, task): the task runs once the clock's boot time has reached
//   `at` (nanoseconds); CancelTimer drops it. Timers due together run in the
//   order of their times, then of their adding. Soon(task) is a timer due
//   now: the task runs at the loop's next turn, never within the caller,
//   and without a wake-up of its own.
// - Post(task), from any thread: the task runs on the loop's thread, tasks
//   in the order they were posted. Wake(), from any thread, only ends a wait.
//   Both go through one eventfd.
//
// Everything is timed on the injected Clock's boot time: a wait lasts until
// the next timer by that clock and nothing else, so a test with a hand-driven
// clock runs the loop without sleeping (RunOnce(false), or an idle hook that
// moves the clock instead of waiting).
//
// Thread rules: the loop belongs to the thread that runs it; only Post()
// and Wake() may be called from other threads. Handlers, timers and tasks may
// add and remove handlers and timers, and post.
#ifndef LANEFOLD_BASE_EVENT_LOOP_H_
#define LANEFOLD_BASE_EVENT_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/scoped_fd.h"

namespace lanefold {

class EventLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  explicit EventLoop(Clock& clock);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Clock& clock() { return clock_; }

  // Runs `handler` whenever `fd` is readable; a second Watch of the same fd
  // replaces its handler. `fd` < 0 is ignored.
  void Watch(int fd, Task handler);
  void Unwatch(int fd);

  // Runs `task` once the boot clock reads `at_ns` or later.
  TimerId AddTimer(int64_t at_ns, Task task);
  // AddTimer for the clock's current time.
  TimerId Soon(Task task);
  // Drops a timer that has not run; an unknown id changes nothing.
  void CancelTimer(TimerId id);
  // The time of the earliest timer; empty without one.
  std::optional<int64_t> NextTimer() const;

  // Any thread.
  void Post(Task task);
  void Wake();

  // One turn: waits (when `block`) until a descriptor is readable, a task is
  // posted, Wake() is called or the earliest timer is due, then runs the
  // posted tasks, the handlers of readable descriptors and the timers that
  // are due, in this order. Without `block`, or with work at hand, it does
  // not wait. Without a timer a blocking turn waits for the other three.
  void RunOnce(bool block = true);

  // Tests: called instead of a blocking wait with the boot nanosecond the
  // wait would last until (empty: no timer), before the loop looks at its
  // descriptors without waiting. A hand-driven clock moves there.
  void SetIdleForTesting(std::function<void(std::optional<int64_t>)> idle) {
    idle_ = std::move(idle);
  }

 private:
  // Whether tasks are waiting; under mu_.
  bool HasPosted();
  void DrainWake();

  Clock& clock_;
  // Readable after Post() or Wake(); invalid when eventfd() failed, and a
  // blocking wait then looks again ten times a second.
  ScopedFd wake_;
  std::map<int, Task> watched_;
  // By (time, id): the order in which due timers run.
  std::map<std::pair<int64_t, TimerId>, Task> timers_;
  std::map<TimerId, int64_t> timerAt_;
  TimerId nextId_ = 0;
  std::function<void(std::optional<int64_t>)> idle_;

  std::mutex mu_;
  std::vector<Task> posted_;  // under mu_
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_EVENT_LOOP_H_
