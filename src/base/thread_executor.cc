/*
 * Hands work to per-key threads through a one-item slot guarded by its own mutex. Start fills the
 * slot and wakes the thread, and Serve empties it and runs the work unlocked. Forget sets stop and
 * moves the slot to retired_, where Reap joins its thread. The two containers have no lock, so
 * only the owner may touch them.
 */
#include "base/thread_executor.h"

#include <system_error>

#include "base/log.h"

namespace lanefold {

ThreadExecutor::~ThreadExecutor() { Shutdown(); }

void ThreadExecutor::Serve(Slot& slot) {
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(slot.mu);
      slot.cv.wait(lock, [&] { return slot.stop || slot.work; });
      // Work handed over runs even after a stop: its caller waits for the
      // result.
      if (!slot.work) {
        slot.ended = true;
        return;
      }
      work = std::move(slot.work);
      // A moved-from std::function is in an unspecified state; left uncleared, it could make the
      // next wait see work again.
      slot.work = nullptr;
    }
    work();
  }
}

void ThreadExecutor::Start(const std::string& key, std::function<void()> work) {
  Reap(false);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    auto slot = std::make_unique<Slot>();
    try {
      slot->thread = std::thread(Serve, std::ref(*slot));
    } catch (const std::system_error& e) {
      // Without a thread the work runs on the caller: slower, still right.
      if (!warned_) {
        writeLog("cannot start a " + what_ + ": " + e.what() + "; " + instead_,
                 LogPriority::kErr);
        warned_ = true;
      }
      work();
      return;
    }
    it = slots_.emplace(key, std::move(slot)).first;
  }
  Slot& slot = *it->second;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.work = std::move(work);
  }
  slot.cv.notify_one();
}

void ThreadExecutor::Forget(const std::string& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  {
    std::lock_guard<std::mutex> lock(it->second->mu);
    it->second->stop = true;
  }
  it->second->cv.notify_one();
  // Only the pointer moves: the thread still holds a reference to the Slot, whose address must not
  // change.
  retired_.push_back(std::move(it->second));
  slots_.erase(it);
  Reap(false);
}

void ThreadExecutor::Reap(bool wait) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    Slot& slot = **it;
    bool ended;
    {
      std::lock_guard<std::mutex> lock(slot.mu);
      ended = slot.ended;
    }
    if (!ended && !wait) {
      ++it;
      continue;
    }
    // When `wait` is set this may block until the thread has finished its work.
    slot.thread.join();
    it = retired_.erase(it);
  }
}

void ThreadExecutor::Shutdown() {
  while (!slots_.empty()) Forget(slots_.begin()->first);
  Reap(true);
}

}  // namespace lanefold
