// Cross-thread signalling between the main thread and the worker.
//
// CancelToken: one-shot, set by the main thread, polled by the worker.
// Cancel() wakes a timed wait on the token at once, and calls the waker the
// worker has given it (its event loop's Wake), so a loop that waits for
// anything else ends its wait too. The timed wait uses the monotonic clock,
// so a wall-clock step neither shortens nor stretches it.
//
// CompletionEvent: one-shot, signalled by the worker when it is done, and
// pollable (an eventfd) so the main thread can wait for it and for signals in
// one poll().
//
// Both are safe to use from any thread.
#ifndef LANEFOLD_BASE_CANCEL_H_
#define LANEFOLD_BASE_CANCEL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "base/scoped_fd.h"

namespace lanefold {

class CancelToken {
 public:
  // Sets the token and runs `announce`, if given, before any poller or
  // waiter can see it set, so whatever `announce` does (report and log the
  // stop) comes before anything done because of the cancellation.
  // `announce` must not use the token or wait on a thread that does. A
  // second call changes nothing but runs its `announce` too.
  void Cancel(const std::function<void()>& announce = nullptr);
  bool Cancelled() const;

  // `waker` is called by the Cancel() that sets the token (at once when it
  // is set already), after `announce`; it must not use the token. One at a
  // time: a new one replaces the old, nullptr removes it.
  void SetWaker(std::function<void()> waker);

  // Waits until `deadline` or the cancellation; whether the token is set.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::function<void()> waker_;
};

class CompletionEvent {
 public:
  Error Open();
  void Signal();
  // Readable once Signal() has been called.
  int fd() const { return fd_.get(); }

 private:
  ScopedFd fd_;
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_CANCEL_H_
