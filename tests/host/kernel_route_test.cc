#include "host/kernel_route.h"

#include <gtest/gtest.h>

namespace lanefold {
namespace {

TEST(KernelRouteTest, Placeholder) { EXPECT_TRUE(ParseRoutePrefix("10.8.0.0/16").has_value()); }

}  // namespace
}  // namespace lanefold
