// What the service manager hears from the notifier.
#include "host/notify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::NotifierTo;
using testing::NotifyListener;
using testing::TempDir;

// A notifier and the listener it sends to.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener.bound());
    ASSERT_TRUE(notifier.enabled());
  }
  TempDir dir;
  NotifyListener listener{dir.File("notify")};
  Notifier notifier = NotifierTo(dir.File("notify"));
};

TEST_F(NotifierTest, NoReadyAfterStopping) {
  notifier.Ready();
  notifier.Stopping();
  notifier.Ready();  // a worker that finished its start-up pass just now
  EXPECT_EQ(listener.Drain(),
            (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// The status goes out only when its text changes, always as one line of at
// most the bound, whatever the caller's text holds.
TEST_F(NotifierTest, StatusIsOneLineSentOnChange) {
  const std::string longest(Notifier::kMaxStatusBytes, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> sent;  // empty: nothing sent
  } cases[] = {
      {"1/2 tunnels up", "STATUS=1/2 tunnels up"},
      {"1/2 tunnels up", std::nullopt},
      {"2/2 tunnels up", "STATUS=2/2 tunnels up"},
      {"a\nb\rc\td\x7f\x1b[2J", "STATUS=a b c d  [2J"},
      {"", "STATUS="},
      {longest + "yz", "STATUS=" + longest},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    notifier.Status(c.text);
    if (c.sent) expected.push_back(*c.sent);
  }
  notifier.Status(longest);  // the same as the cut text above: not sent
  notifier.Stopping();
  notifier.Status("0/2 tunnels up");  // a cycle that ends during the stop
  expected.push_back("STOPPING=1");
  EXPECT_EQ(listener.Drain(), expected);
}

}  // namespace
}  // namespace lanefold
