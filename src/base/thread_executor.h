// Work run away from the caller, one thread per key: ThreadExecutor starts a
// key's thread with its first piece of work and keeps it for the next, so
// work of one key never waits on another's. A key is forgotten when its
// thread is no longer wanted.
//
// Thread rules: Start, Forget and Shutdown belong to one thread (the owner);
// the work runs on the key's thread. The caller starts at most one piece of
// work at a time per key.
#ifndef LANEFOLD_BASE_THREAD_EXECUTOR_H_
#define LANEFOLD_BASE_THREAD_EXECUTOR_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanefold {

class ThreadExecutor {
 public:
  // Said when a thread cannot be started: "cannot start a <what>: <error>;
  // <instead>".
  ThreadExecutor(std::string what, std::string instead)
      : what_(std::move(what)), instead_(std::move(instead)) {}
  // Shuts down.
  ~ThreadExecutor();
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  // Runs `work` on `key`'s thread; without a thread to be had, on the
  // caller (slower, still right; said once).
  void Start(const std::string& key, std::function<void()> work);
  // The key is gone: its thread ends once the work handed over, begun or
  // not, has run (each caller of Start waits for its result).
  void Forget(const std::string& key);
  // Forgets every key and waits for all threads to end. Whoever receives
  // the work's results must outlive this call.
  void Shutdown();
  // Threads alive, those of forgotten keys included until they are joined;
  // for tests.
  size_t threads() const { return slots_.size() + retired_.size(); }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> work;
    bool stop = false;
    bool ended = false;  // under mu
    std::thread thread;
  };
  static void Serve(Slot& slot);
  // Joins the threads of forgotten keys that have ended.
  void Reap(bool wait);

  std::map<std::string, std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Slot>> retired_;
  const std::string what_;
  const std::string instead_;
  bool warned_ = false;
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_THREAD_EXECUTOR_H_
