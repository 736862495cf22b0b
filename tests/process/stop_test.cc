// The stop as the main thread makes it, and what the service manager hears.
#include <gtest/gtest.h>

#include "process/daemon.h"
#include "process/notify.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::NotifyListener;
using testing::ScopedEnv;
using testing::TempDir;

Notifier NotifierTo(const std::string& socket) {
  ScopedEnv env("NOTIFY_SOCKET", socket);
  return Notifier::FromEnvironment();
}

TEST(NotifierTest, NoReadyAfterStopping) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  ASSERT_TRUE(listener.bound());
  Notifier notifier = NotifierTo(dir.File("notify"));
  ASSERT_TRUE(notifier.enabled());
  notifier.Ready();
  notifier.Stopping();
  notifier.Ready();  // a worker that finished its start-up pass just now
  EXPECT_EQ(listener.Drain(),
            (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// By the time "Stopping process" is written, the token is cancelled (no
// cycle can start any more) and the manager has been told.
TEST(StopTest, CancelsThenReportsThenLogs) {
  TempDir dir;
  NotifyListener listener(dir.File("notify"));
  ASSERT_TRUE(listener.bound());
  Notifier notifier = NotifierTo(dir.File("notify"));
  CancelToken ctx;
  std::vector<std::string> lines;
  bool cancelled_at_line = false;
  int stopping_at_line = 0;
  SetLogSinkForTesting([&](std::string_view line) {
    lines.emplace_back(line);
    cancelled_at_line = ctx.Cancelled();
    stopping_at_line = listener.Count("STOPPING=1");
  });
  stop(ctx, &notifier);
  SetLogSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" Stopping process\n"), std::string::npos);
  EXPECT_TRUE(cancelled_at_line);
  EXPECT_EQ(stopping_at_line, 1);
}

}  // namespace
}  // namespace lanefold
