#include "base/cancel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_util.h"

namespace lanefold {
namespace {

// A wait far in the future must end as soon as the other thread cancels; a
// broken wake-up hangs here until the test's timeout.
TEST(CancelTokenTest, WaitEndsAtOnceFromAnotherThread) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  {
    CancelToken ctx;
    EXPECT_FALSE(ctx.WaitUntil(std::chrono::steady_clock::now()));
    std::thread t([&] { ctx.Cancel(); });
    EXPECT_TRUE(ctx.WaitUntil(far));
    t.join();
    EXPECT_TRUE(ctx.Cancelled());
  }
  {
    // With an announcement: done before the waiter sees the cancellation.
    CancelToken ctx;
    bool announced = false;
    std::thread t([&] { ctx.Cancel([&] { announced = true; }); });
    EXPECT_TRUE(ctx.WaitUntil(far));
    EXPECT_TRUE(announced);
    t.join();
  }
}

// The waker (an event loop's) hears the cancellation once, after the
// announcement; one given after the cancellation is called at once.
TEST(CancelTokenTest, TheWakerHearsTheCancellationOnce) {
  struct Case {
    bool waker_after_cancel;
    const char* want;
  };
  for (const Case& c : {Case{false, "announce,wake,announce"},
                        Case{true, "announce,announce,wake"}}) {
    CancelToken ctx;
    std::string heard;
    auto waker = [&] { heard += heard.empty() ? "wake" : ",wake"; };
    auto announce = [&] { heard += heard.empty() ? "announce" : ",announce"; };
    if (!c.waker_after_cancel) ctx.SetWaker(waker);
    ctx.Cancel(announce);
    ctx.Cancel(announce);  // a second cancel changes nothing but announces
    if (c.waker_after_cancel) ctx.SetWaker(waker);
    EXPECT_EQ(heard, c.want);
    EXPECT_TRUE(ctx.Cancelled());
  }
  CancelToken ctx;
  int wakes = 0;
  ctx.SetWaker([&] { ++wakes; });
  ctx.SetWaker(nullptr);
  ctx.Cancel();
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace lanefold
