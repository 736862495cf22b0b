#include "base/cancel.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace lanefold {
namespace {

using Wake = CancelToken::Wake;

// A wait far in the future must end as soon as the other thread acts; a
// broken wake-up hangs here until the test's timeout.
TEST(CancelTokenTest, WaitEndsAtOnceFromAnotherThread) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  {
    CancelToken ctx;
    std::thread t([&] { ctx.RequestState(); });
    EXPECT_EQ(ctx.WaitUntil(far), Wake::kStateRequest);
    t.join();
    // The request was taken: the next wait times out.
    EXPECT_EQ(ctx.WaitUntil(std::chrono::steady_clock::now()), Wake::kTimeout);
  }
  {
    CancelToken ctx;
    std::thread t([&] { ctx.Cancel(); });
    EXPECT_EQ(ctx.WaitUntil(far), Wake::kCancelled);
    t.join();
    EXPECT_TRUE(ctx.Cancelled());
  }
  {
    // With an announcement: done before the waiter sees the cancellation.
    CancelToken ctx;
    bool announced = false;
    std::thread t([&] { ctx.Cancel([&] { announced = true; }); });
    EXPECT_EQ(ctx.WaitUntil(far), Wake::kCancelled);
    EXPECT_TRUE(announced);
    t.join();
  }
}

TEST(CancelTokenTest, CancellationWinsOverAPendingRequest) {
  CancelToken ctx;
  ctx.RequestState();
  ctx.Cancel();
  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(
      ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)),
      Wake::kCancelled);
}

// The wait that also watches a descriptor: the same wake-ups, and the
// descriptor turning readable; cancellation and a request come first.
TEST(CancelTokenTest, WaitOnADescriptorEndsAtOnce) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const char x = 'x';
  {
    CancelToken ctx;
    std::thread t([&] { ASSERT_EQ(write(fds[1], &x, 1), 1); });
    EXPECT_EQ(ctx.WaitUntil(far, fds[0]), Wake::kReadable);
    t.join();
    // Still readable (nobody read it), still kReadable.
    EXPECT_EQ(ctx.WaitUntil(far, fds[0]), Wake::kReadable);
    ctx.RequestState();
    EXPECT_EQ(ctx.WaitUntil(far, fds[0]), Wake::kStateRequest);
    ctx.Cancel();
    EXPECT_EQ(ctx.WaitUntil(far, fds[0]), Wake::kCancelled);
  }
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  {
    CancelToken ctx;
    std::thread t([&] { ctx.RequestState(); });
    EXPECT_EQ(ctx.WaitUntil(far, fds[0]), Wake::kStateRequest);
    t.join();
    EXPECT_EQ(ctx.WaitUntil(std::chrono::steady_clock::now(), fds[0]),
              Wake::kTimeout);
    std::thread c([&] { ctx.Cancel(); });
    EXPECT_EQ(ctx.WaitUntil(far, fds[0]), Wake::kCancelled);
    c.join();
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace lanefold
