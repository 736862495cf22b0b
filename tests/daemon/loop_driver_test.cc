#include "daemon/loop_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/env.h"
#include "route/loop_metrics.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ReadMetrics;
using testing::ScopedEnv;

TEST(LoopWithContextTest, CancelledTokenRunsNoCycle) {
  ScopedEnv subnet(kEnvSubnet, "s");
  FakeClock clock;
  testing::FakeRunner runner;
  int listed = 0;
  ControlLoop loop(runner, clock, [&] {
    ++listed;
    return std::vector<std::string>{};
  });
  CancelToken ctx;
  ctx.Cancel();
  loopWithContext(ctx, loop);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(loop.state().wgSubnet, "s");
}

TEST(LoopWithContextTest, CancelDuringACycleEndsTheLoopAtItsWait) {
  FakeClock clock;
  testing::FakeRunner runner;
  CancelToken ctx;
  int listed = 0;
  ControlLoop loop(runner, clock, [&] {
    ++listed;
    ctx.Cancel();  // as if a signal came while the cycle was under way
    return std::vector<std::string>{};
  });
  // The cycle runs to its end and the wait after it returns at once.
  loopWithContext(ctx, loop);
  EXPECT_EQ(listed, 1);
}

TEST(LoopWithContextTest, StateRequestIsAnsweredDuringTheWait) {
  FakeClock clock;
  testing::FakeRunner runner;
  CancelToken ctx;
  LogCapture log;
  int cycles = 0;
  ControlLoop loop(runner, clock, [&] {
    // Requests made during a cycle are answered once, after it; the wait
    // that follows then ends by cancellation.
    if (++cycles == 1) {
      ctx.RequestState();
      ctx.RequestState();
    }
    std::thread([&ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ctx.Cancel();
    }).detach();
    return std::vector<std::string>{};
  });
  loopWithContext(ctx, loop);
  // The empty listing is reported first, once; then the one state line.
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0].rfind("no tunnel found: ", 0), 0u);
  EXPECT_EQ(log.messages()[1].rfind("{\"tunnels\":[]", 0), 0u);
  EXPECT_EQ(cycles, 1);
}

TEST(LoopWithContextTest, MetricsAreWrittenAtTheEndOfEveryCycle) {
  testing::TempDir dir;
  FakeClock clock;
  testing::FakeRunner runner;
  CancelToken ctx;
  LoopMetrics metrics(clock, dir.File("lanefold.prom"));
  ControlLoop loop(runner, clock, [&] {
    clock.boot_ns += 7'000'000;
    ctx.Cancel();  // the cycle runs to its end, the wait after it returns
    return std::vector<std::string>{};
  });
  loopWithContext(ctx, loop, nullptr, &metrics);
  std::map<std::string, std::string> m = ReadMetrics(dir.File("lanefold.prom"));
  EXPECT_EQ(m["lanefold_cycles_total"], "1");
  EXPECT_EQ(m["lanefold_last_cycle_duration_seconds"], "0.007000000");
}

}  // namespace
}  // namespace lanefold
