// The integer parser for texts from outside: the whole text or nothing.
#include "base/parse.h"

#include <gtest/gtest.h>

#include <limits>

namespace lanefold {
namespace {

// A handshake timestamp as `wg show` prints it, or any other text.
TEST(ParseInt64Test, Table) {
  // The int64_t limits parse exactly, and one step past either is nullopt, not clamped or wrapped.
  // A lone sign, a blank on either side or a trailing line feed refuses the whole text, so "5\n"
  // does not give 5.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1700000000", 1700000000},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"1\n2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Optionals are compared, so a refused text cannot pass for a parsed 0.
    EXPECT_EQ(ParseInt64(c.text), c.want);
  }
}

// Unlike ParseInt64, no sign is taken: "+5" is refused, and so is "-0", though its value would
// fit.
TEST(ParseUint64Test, Table) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"30000000", 30000000},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"+5", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"5 ", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT_EQ then lets the later rows run.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUint64(c.text), c.want);
  }
}

}  // namespace
}  // namespace lanefold
