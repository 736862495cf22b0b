// One set of UTF-8 rules for the escapers and the pattern matcher.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace lanefold {
namespace {

TEST(DecodeUtf8Test, Table) {
  struct Case {
    const char* text;
    uint32_t rune;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\x7f", 0x7F, 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Not valid: each byte is a character of its own.
      {"\x80", 0xFFFD, 1},
      {"\xc0\x8a", 0xFFFD, 1},          // overlong
      {"\xe0\x80\x8a", 0xFFFD, 1},      // overlong, three bytes
      {"\xf0\x80\x80\x8a", 0xFFFD, 1},  // overlong, four bytes
      {"\xed\xa0\x80", 0xFFFD, 1},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xf0\x9f\x98", 0xFFFD, 1},      // truncated
      {"\xc3(", 0xFFFD, 1},             // continuation missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Bytes(c.text));
    uint32_t rune = 0;
    EXPECT_EQ(DecodeUtf8(c.text, &rune), c.len);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(ValidUtf8(c.text), c.rune == 0xFFFD ? 0 : c.len);
  }
}

}  // namespace
}  // namespace lanefold
