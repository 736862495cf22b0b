// Things kept open between uses (sockets, mostly), so that a probe a second
// pays for its requests and not for opening and closing sockets around
// them. A user takes one out for one use and gives it back afterwards, but
// only when it is known good: one whose state is in doubt (a failed send, a
// request whose answer did not come) is dropped instead, and the next user
// opens a fresh one.
//
// Each kept one has a key (an interface it is bound to, or "" where any
// will do). When one is given back, those left unused for longer than the
// pool's idle time are dropped, and beyond the pool's limit the least
// recently used are: so a tunnel that is gone holds nothing for long.
//
// Thread rules: Take and Give may be called from several threads at once;
// what is taken out belongs to the taker alone. Dropped things are
// destroyed outside the pool's lock.
#ifndef LANEFOLD_BASE_KEPT_POOL_H_
#define LANEFOLD_BASE_KEPT_POOL_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanefold {

template <typename T>
class KeptPool {
 public:
  using Time = std::chrono::steady_clock::time_point;

  KeptPool(size_t limit, std::chrono::steady_clock::duration idle)
      : limit_(limit), idle_(idle) {}
  KeptPool(const KeptPool&) = delete;
  KeptPool& operator=(const KeptPool&) = delete;

  // The most recently given one of `key`; empty when none is kept.
  std::optional<T> Take(std::string_view key) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].key != key) continue;
      std::optional<T> item(std::move(kept_[i].item));
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return item;
    }
    return std::nullopt;
  }

  // Keeps `item` for `key`, used at `now`.
  void Give(std::string key, T item,
            Time now = std::chrono::steady_clock::now()) {
    std::vector<Entry> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      kept_.push_back(Entry{std::move(key), std::move(item), now});
      // Oldest use first: the idle ones and those over the limit lead.
      size_t drop = 0;
      while (drop < kept_.size() &&
             (kept_.size() - drop > limit_ || now - kept_[drop].used > idle_))
        ++drop;
      dropped.reserve(drop);
      for (size_t i = 0; i < drop; ++i) dropped.push_back(std::move(kept_[i]));
      kept_.erase(kept_.begin(),
                  kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.size();
  }

 private:
  struct Entry {
    std::string key;
    T item;
    Time used;
  };

  const size_t limit_;
  const std::chrono::steady_clock::duration idle_;
  mutable std::mutex mu_;
  // Under mu_; in the order they were given, so the oldest use leads (a
  // `now` earlier than the last is taken as it comes).
  std::vector<Entry> kept_;
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_KEPT_POOL_H_
