// Cross-thread signalling between the main thread and the worker.
//
// CancelToken: one-shot, set by the main thread, polled and waited on by the
// worker; Cancel() wakes a timed wait at once. The wait uses the monotonic
// clock, so a wall-clock step neither shortens nor stretches it. The same
// token carries the operator's request for a state report: a flag that the
// main thread raises and the worker's wait takes (several requests before the
// worker gets to them count as one). The worker's wait can also watch one
// descriptor of its own (the kernel's route announcements): an eventfd that
// Cancel() and RequestState() poke lets one poll() serve both.
//
// A nudge wakes the waiter too, for work that other threads hand to it
// (native probes' results); a nudge before the wait is kept for it.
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
#include <optional>

#include "base/error.h"
#include "base/scoped_fd.h"

namespace lanefold {

class CancelToken {
 public:
  enum class Wake { kTimeout, kCancelled, kStateRequest, kReadable, kNudged };

  CancelToken();

  // Sets the token and runs `announce`, if given, before any poller or
  // waiter can see it set, so whatever `announce` does (report and log the
  // stop) comes before anything done because of the cancellation.
  // `announce` must not use the token or wait on a thread that does. A
  // second call changes nothing but runs its `announce` too.
  void Cancel(const std::function<void()>& announce = nullptr);
  bool Cancelled() const;

  void RequestState();
  void Nudge();
  // Waits until `deadline`, cancellation, a state request or a nudge.
  // Cancellation wins over a pending request, a request over a nudge; a
  // returned request or nudge is taken (cleared).
  Wake WaitUntil(std::chrono::steady_clock::time_point deadline);
  // The same, and ended by `fd` turning readable (kReadable, after
  // cancellation, a state request and a nudge); `fd` < 0 watches nothing. One
  // thread at a time may wait so: the wait drains the token's eventfd.
  Wake WaitUntil(std::chrono::steady_clock::time_point deadline, int fd);

 private:
  // Whether the token is cancelled, or a state request or a nudge is
  // pending; takes the request or the nudge. Called with mu_ not held.
  std::optional<Wake> TakeFlags();
  // The same with mu_ held: the one place that ranks the flags, for both
  // waits.
  std::optional<Wake> TakeFlagsLocked();
  void Poke();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool state_requested_ = false;
  bool nudged_ = false;
  // Readable after Cancel(), RequestState() or Nudge(); invalid when eventfd()
  // failed, and the fd wait then looks at the flags ten times a second.
  ScopedFd wake_;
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
