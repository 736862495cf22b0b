#include "base/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeClock;

// A pipe whose read end the loop watches.
struct Pipe {
  Pipe() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void Put() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void Take() {
    char c;
    while (read(fds[0], &c, 1) > 0) {
    }
  }
  int fds[2];
};

TEST(EventLoopTest, TimersRunWhenDueInTimeOrderThenAddingOrder) {
  FakeClock clock;
  EventLoop loop(clock);
  const int64_t t0 = clock.BootNanoseconds();
  std::string ran;
  loop.AddTimer(t0 + 20, [&] { ran += "c"; });
  loop.AddTimer(t0 + 10, [&] { ran += "a"; });
  loop.AddTimer(t0 + 10, [&] { ran += "b"; });
  const EventLoop::TimerId dropped = loop.AddTimer(t0 + 5, [&] { ran += "x"; });
  loop.AddTimer(t0 + 30, [&] { ran += "d"; });
  loop.CancelTimer(dropped);
  loop.CancelTimer(dropped);  // a second cancel changes nothing
  EXPECT_EQ(loop.NextTimer(), t0 + 10);

  struct Step {
    int64_t at;
    const char* ran;
  };
  for (const Step& s : std::vector<Step>{{t0 + 9, ""},
                                         {t0 + 10, "ab"},
                                         {t0 + 29, "abc"},
                                         {t0 + 40, "abcd"}}) {
    clock.SetBootNanoseconds(s.at);
    loop.RunOnce(false);
    EXPECT_EQ(ran, s.ran) << "at +" << s.at - t0;
  }
  EXPECT_EQ(loop.NextTimer(), std::nullopt);
}

// A timer may cancel another that is due in the same turn, and one it adds
// for now runs at the next turn, after the descriptors have been looked at.
TEST(EventLoopTest, TimersAddedOrCancelledByATimer) {
  FakeClock clock;
  EventLoop loop(clock);
  Pipe p;
  const int64_t now = clock.BootNanoseconds();
  std::string ran;
  EventLoop::TimerId second = 0;
  loop.AddTimer(now, [&] {
    ran += "a";
    loop.CancelTimer(second);
    loop.AddTimer(now, [&] { ran += "c"; });
  });
  second = loop.AddTimer(now, [&] { ran += "b"; });
  loop.Watch(p.fds[0], [&] {
    p.Take();
    ran += "r";
  });
  loop.RunOnce(false);
  EXPECT_EQ(ran, "a");
  p.Put();
  loop.RunOnce(false);
  EXPECT_EQ(ran, "arc");
}

// A task for soon runs at the loop's next turn, not within the call, and
// needs no wake-up: a turn that does not wait runs it.
TEST(EventLoopTest, SoonRunsAtTheNextTurn) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<int> ran;
  loop.Soon([&] {
    ran.push_back(1);
    loop.Soon([&] { ran.push_back(2); });
  });
  EXPECT_TRUE(ran.empty());
  loop.RunOnce(false);
  EXPECT_EQ(ran, std::vector<int>{1});
  loop.RunOnce(false);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(EventLoopTest, HandlersRunWhileWatchedAndReadable) {
  FakeClock clock;
  EventLoop loop(clock);
  Pipe a, b;
  int a_runs = 0;
  int b_runs = 0;
  loop.Watch(a.fds[0], [&] {
    a.Take();
    ++a_runs;
  });
  // This handler ends its own watch.
  loop.Watch(b.fds[0], [&] {
    ++b_runs;
    loop.Unwatch(b.fds[0]);
  });
  loop.Watch(-1, [] { ADD_FAILURE() << "an invalid descriptor is ignored"; });
  loop.RunOnce(false);
  EXPECT_EQ(a_runs + b_runs, 0);
  a.Put();
  b.Put();
  loop.RunOnce(false);
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 1);
  // b is still readable, but no longer watched; a was drained.
  loop.RunOnce(false);
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 1);
  loop.Unwatch(a.fds[0]);
  a.Put();
  loop.RunOnce(false);
  EXPECT_EQ(a_runs, 1);
}

// Without a timer a blocking turn waits for ever: only the post from the
// other thread ends it (a broken wake-up hangs here until the test's
// timeout). Tasks run on the loop's thread in the order they were posted.
TEST(EventLoopTest, PostFromAnotherThreadEndsABlockingWait) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      loop.Post([&order, &ran_on, i] {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
      });
    }
  });
  while (order.size() < 3) loop.RunOnce(true);
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(EventLoopTest, WakeEndsABlockingWait) {
  FakeClock clock;
  EventLoop loop(clock);
  std::thread waker([&] { loop.Wake(); });
  loop.RunOnce(true);
  waker.join();
}

// The idle hook stands in for the blocking wait: it is told how long the
// wait would last, by the clock's own time base, and may move the clock
// there; it is not called when there is work at hand.
TEST(EventLoopTest, IdleHookReplacesTheWaitOnTheClocksTimeBase) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<std::optional<int64_t>> idles;
  loop.SetIdleForTesting([&](std::optional<int64_t> until) {
    idles.push_back(until);
    if (until) clock.SetBootNanoseconds(*until);
  });
  const int64_t t0 = clock.BootNanoseconds();
  bool ran = false;
  loop.AddTimer(t0 + 1'500'000'000, [&] { ran = true; });
  loop.RunOnce(true);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.BootNanoseconds(), t0 + 1'500'000'000);

  // Due already, or a task posted: no wait.
  loop.AddTimer(t0, [] {});
  loop.RunOnce(true);
  loop.Post([] {});
  loop.RunOnce(true);
  // No timer: the hook hears so.
  loop.RunOnce(true);
  EXPECT_EQ(idles, (std::vector<std::optional<int64_t>>{t0 + 1'500'000'000,
                                                        std::nullopt}));
}

}  // namespace
}  // namespace lanefold
