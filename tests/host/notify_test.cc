// What the service manager hears from the notifier.
#include "host/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::NotifierTo;
using testing::NotifyListener;
using testing::TempDir;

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

}  // namespace
}  // namespace lanefold
