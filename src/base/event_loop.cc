#include "base/event_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace lanefold {

EventLoop::EventLoop(Clock& clock)
    : clock_(clock), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EventLoop::Watch(int fd, Task handler) {
  if (fd < 0) return;
  watched_[fd] = std::move(handler);
}

void EventLoop::Unwatch(int fd) { watched_.erase(fd); }

EventLoop::TimerId EventLoop::AddTimer(int64_t at_ns, Task task) {
  const TimerId id = ++nextId_;
  timers_.emplace(std::make_pair(at_ns, id), std::move(task));
  timerAt_.emplace(id, at_ns);
  return id;
}

EventLoop::TimerId EventLoop::Soon(Task task) {
  return AddTimer(clock_.BootNanoseconds(), std::move(task));
}

void EventLoop::CancelTimer(TimerId id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  timers_.erase({it->second, id});
  timerAt_.erase(it);
}

std::optional<int64_t> EventLoop::NextTimer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(task));
  }
  Wake();
}

void EventLoop::Wake() {
  if (!wake_.valid()) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is readable already.
  while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool EventLoop::HasPosted() {
  std::lock_guard<std::mutex> lock(mu_);
  return !posted_.empty();
}

void EventLoop::DrainWake() {
  if (!wake_.valid()) return;
  uint64_t count;
  while (read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void EventLoop::RunOnce(bool block) {
  const std::optional<int64_t> next = NextTimer();
  int timeout_ms = 0;
  if (block && !HasPosted()) {
    const int64_t now = clock_.BootNanoseconds();
    if (!next) {
      timeout_ms = -1;
    } else if (*next > now) {
      // Rounded up, so a wait never ends before its timer is due.
      const int64_t ms = (*next - now + 999'999) / 1'000'000;
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    if (!wake_.valid() && (timeout_ms < 0 || timeout_ms > 100))
      timeout_ms = 100;
    if (idle_ && timeout_ms != 0) {
      idle_(next);
      timeout_ms = 0;
    }
  }

  std::vector<struct pollfd> fds;
  fds.reserve(watched_.size() + 1);
  if (wake_.valid()) fds.push_back({wake_.get(), POLLIN, 0});
  for (const auto& [fd, handler] : watched_) fds.push_back({fd, POLLIN, 0});
  const int r = poll(fds.data(), fds.size(), timeout_ms);
  if (r > 0 && wake_.valid() && fds[0].revents != 0) DrainWake();

  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(posted_);
  }
  for (Task& t : tasks) t();

  if (r > 0) {
    for (const struct pollfd& p : fds) {
      if (p.revents == 0 || p.fd == wake_.get()) continue;
      // A handler may have unwatched this descriptor (or another) meanwhile.
      auto it = watched_.find(p.fd);
      if (it == watched_.end()) continue;
      // A copy: the handler may replace or remove itself.
      Task handler = it->second;
      handler();
    }
  }

  // Only the timers due at this moment: one that a timer adds for now runs
  // at the next turn, so a timer cannot starve the descriptors.
  const int64_t now = clock_.BootNanoseconds();
  std::vector<TimerId> due;
  for (const auto& [key, task] : timers_) {
    if (key.first > now) break;
    due.push_back(key.second);
  }
  for (TimerId id : due) {
    auto at = timerAt_.find(id);
    if (at == timerAt_.end()) continue;  // cancelled by an earlier timer
    auto it = timers_.find({at->second, id});
    Task task = std::move(it->second);
    timers_.erase(it);
    timerAt_.erase(at);
    task();
  }
}

}  // namespace lanefold
