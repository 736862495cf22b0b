/*
 * Checks that a Unix time is printed as local time in the zone TZ names, with tzset called after
 * each change so the C library rereads it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

TEST(FormatLocalTimeTest, UsesTheHostsTimeZone) {
  // POSIX zone strings count west of Greenwich as positive, so UTC+5 turns 22:13:20 into 17:13:20.
  struct Case {
    std::optional<std::string> tz;
    int64_t t;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC-3", 0, "1970-01-01 03:00:00"},
      {"UTC+5", 1700000000, "2023-11-14 17:13:20"},
      {"UTC0", 1700000000, "2023-11-14 22:13:20"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(FormatLocalTime(c.t), c.want);
  }
  tzset();
}

}  // namespace
}  // namespace lanefold
