/*
 * Checks that GetEnvOrDefault falls back only when the variable is unset, and otherwise returns
 * its current value unchanged, even when empty.
 */
#include "host/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::ScopedEnv;

TEST(GetEnvOrDefaultTest, SetButEmptyCountsAsSet) {
  const char* kName = "LANEFOLD_TEST_VAR";
  {
    ScopedEnv v(kName, std::nullopt);
    EXPECT_EQ(GetEnvOrDefault(kName, "dflt"), "dflt");
  }
  {
    ScopedEnv v(kName, "");
    EXPECT_EQ(GetEnvOrDefault(kName, "dflt"), "");
  }
  {
    // The surrounding spaces have to come back too: the value is not trimmed.
    ScopedEnv v(kName, " 1400 ");
    EXPECT_EQ(GetEnvOrDefault(kName, "dflt"), " 1400 ");
    setenv(kName, "changed", 1);  // no caching
    EXPECT_EQ(GetEnvOrDefault(kName, "dflt"), "changed");
  }
}

}  // namespace
}  // namespace lanefold
