// The stop as the main thread makes it, and what the service manager hears.
#include "daemon/stop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "host/notify.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::NotifierTo;
using testing::NotifyListener;
using testing::TempDir;

// The stop is reported and logged before the worker can act on it: no cycle
// starts after "Stopping process", and "Running DONE" follows it.
TEST(StopTest, CancelsThenReportsThenLogsBeforeTheWorkerSeesIt) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  ASSERT_TRUE(listener.bound());
  Notifier notifier = NotifierTo(dir.File("notify"));
  CancelToken ctx;
  std::mutex mu;
  std::vector<std::string> lines;
  int stopping_at_line = 0;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(LogLineMessage(line).value_or(line));
    if (lines.size() == 1) stopping_at_line = listener.Count("STOPPING=1");
  });
  std::thread worker([&] {
    ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
    writeLog("worker saw the stop");
  });
  stop(ctx, &notifier);
  worker.join();
  SetLogSinkForTesting(nullptr);
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(lines, (std::vector<std::string>{"Stopping process",
                                             "worker saw the stop"}));
  EXPECT_EQ(stopping_at_line, 1);
}

}  // namespace
}  // namespace lanefold
