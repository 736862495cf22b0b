#include "base/cancel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace lanefold {

CancelToken::CancelToken() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelToken::Poke() {
  if (!wake_.valid()) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is readable already.
  while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void CancelToken::Cancel(const std::function<void()>& announce) {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (announce) announce();
  cv_.notify_all();
  Poke();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

void CancelToken::RequestState() {
  std::lock_guard<std::mutex> lock(mu_);
  state_requested_ = true;
  cv_.notify_all();
  Poke();
}

std::optional<CancelToken::Wake> CancelToken::TakeFlags() {
  std::lock_guard<std::mutex> lock(mu_);
  return TakeFlagsLocked();
}

std::optional<CancelToken::Wake> CancelToken::TakeFlagsLocked() {
  if (cancelled_) return Wake::kCancelled;
  if (state_requested_) {
    state_requested_ = false;
    return Wake::kStateRequest;
  }
  if (nudged_) {
    nudged_ = false;
    return Wake::kNudged;
  }
  return std::nullopt;
}

CancelToken::Wake CancelToken::WaitUntil(
    std::chrono::steady_clock::time_point deadline, int fd) {
  if (fd < 0) return WaitUntil(deadline);
  while (true) {
    if (std::optional<Wake> w = TakeFlags()) return *w;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wake::kTimeout;
    auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!wake_.valid()) ms = std::min<decltype(ms)>(ms, 100);
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int r = poll(p, wake_.valid() ? 2 : 1, static_cast<int>(ms));
    if (r < 0 && errno != EINTR) {
      // Without poll() the descriptor cannot be watched; the token still
      // can.
      return WaitUntil(deadline);
    }
    if (r <= 0) continue;
    if (wake_.valid() && p[1].revents != 0) {
      uint64_t count;
      while (read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    if (p[0].revents != 0) {
      if (std::optional<Wake> w = TakeFlags()) return *w;
      return Wake::kReadable;
    }
  }
}

void CancelToken::Nudge() {
  std::lock_guard<std::mutex> lock(mu_);
  nudged_ = true;
  cv_.notify_all();
  Poke();
}

CancelToken::Wake CancelToken::WaitUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline,
                 [this] { return cancelled_ || state_requested_ || nudged_; });
  return TakeFlagsLocked().value_or(Wake::kTimeout);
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
