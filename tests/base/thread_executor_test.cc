#include "base/thread_executor.h"

#include <gtest/gtest.h>

#include <future>

namespace lanefold {
namespace {

TEST(ThreadExecutorTest, KeysRunSideBySideAndEndOnForget) {
  ThreadExecutor exec("test thread", "testing on the caller");
  std::promise<void> b_ran;
  std::promise<void> a_done;
  // a waits for b: only a thread of its own lets b run meanwhile.
  exec.Start("a", [&] {
    b_ran.get_future().wait();
    a_done.set_value();
  });
  exec.Start("b", [&] { b_ran.set_value(); });
  a_done.get_future().wait();
  EXPECT_EQ(exec.threads(), 2u);
  exec.Forget("a");
  exec.Shutdown();
  EXPECT_EQ(exec.threads(), 0u);
}

// Work handed over runs even when its key is forgotten at once: whoever
// started it waits for its result.
TEST(ThreadExecutorTest, WorkHandedOverRunsAfterForget) {
  ThreadExecutor exec("test thread", "testing on the caller");
  bool ran = false;
  exec.Start("a", [&] { ran = true; });
  exec.Forget("a");
  exec.Shutdown();
  EXPECT_TRUE(ran);
  EXPECT_EQ(exec.threads(), 0u);
}

}  // namespace
}  // namespace lanefold
