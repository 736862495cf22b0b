/*
 * Each class turns a one-time change into something a sleeping thread notices: the token through a
 * condition variable and a stored callback, the event through an eventfd counter. Open() has to
 * succeed before Signal(), which writes to its descriptor.
 */
#include "base/cancel.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace lanefold {

void CancelToken::Cancel(const std::function<void()>& announce) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool first = !cancelled_;
  cancelled_ = true;
  // Still under mu_, so Cancelled() and WaitUntil() cannot return until this does.
  if (announce) announce();
  cv_.notify_all();
  if (first && waker_) waker_();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

void CancelToken::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waker_ = std::move(waker);
  // Covers a Cancel() that came before the waker was set.
  if (cancelled_ && waker_) waker_();
}

bool CancelToken::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

Error CompletionEvent::Open() {
  fd_.Reset(eventfd(0, EFD_CLOEXEC));
  if (!fd_.valid())
    return Error::New(std::string("eventfd: ") + strerror(errno));
  return Error::None();
}

void CompletionEvent::Signal() {
  uint64_t one = 1;
  while (write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace lanefold
