#include "tunnel/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace lanefold {
namespace {

TEST(MatchComponentTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*.conf", "a.b.conf", true},
      {"*.*.conf", ".conf", false},
      {"*.*.conf", "..conf", true},
      {"*.*.conf", "wg0.conf", false},
      {"?", "é", true},
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    ASSERT_TRUE(ValidPattern(c.pattern));
    EXPECT_EQ(MatchComponent(c.pattern, c.name), c.match);
  }
  // These are unclosed or empty classes, ranges without an upper end, and a lone trailing escape.
  for (const char* bad : {"[", "[]", "[a", "[a-", "[a-]", "\\", "x[^]"}) {
    EXPECT_FALSE(ValidPattern(bad)) << bad;
  }
}

}  // namespace
}  // namespace lanefold
