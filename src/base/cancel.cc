#include "base/cancel.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace lanefold {

void CancelToken::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

void CancelToken::Cancel(const std::function<void()>& announce) {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  announce();
  cv_.notify_all();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

bool CancelToken::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return cancelled_; });
  return cancelled_;
}

void CancelToken::RequestState() {
  std::lock_guard<std::mutex> lock(mu_);
  state_requested_ = true;
  cv_.notify_all();
}

void CancelToken::Nudge() {
  std::lock_guard<std::mutex> lock(mu_);
  nudged_ = true;
  cv_.notify_all();
}

CancelToken::Wake CancelToken::WaitUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline,
                 [this] { return cancelled_ || state_requested_ || nudged_; });
  if (cancelled_) return Wake::kCancelled;
  if (state_requested_) {
    state_requested_ = false;
    return Wake::kStateRequest;
  }
  if (nudged_) {
    nudged_ = false;
    return Wake::kNudged;
  }
  return Wake::kTimeout;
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
