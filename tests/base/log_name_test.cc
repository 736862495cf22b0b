#include "base/log_name.h"

#include <gtest/gtest.h>

#include <string>

namespace lanefold {
namespace {

TEST(EscapeLogNameTest, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", ""},
      {"wg.a", "wg.a"},
      // Printable ASCII stays byte for byte, the backslash included.
      {" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~",
       " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {"a\nb", "a\\x0ab"},
      {"\r\t", "\\x0d\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      // Valid UTF-8 stays; C1 controls (U+0080..U+009F) do not.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"\xc2\x85", "\\xc2\\x85"},
      // Invalid UTF-8, byte by byte: stray, truncated, overlong, surrogate,
      // beyond U+10FFFF.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80x", "\\x80x"},
      {"x\xc3", "x\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLogName(c.name), c.want);
  }
}

}  // namespace
}  // namespace lanefold
