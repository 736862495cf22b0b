/*
 * Builds documents with JsonWriter and checks them either against the exact text or by parsing
 * them back with nlohmann::json, which leaves the writer free in how it escapes a string.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace lanefold {
namespace {

TEST(JsonWriterTest, StructureAndScalars) {
  JsonWriter w;
  // No call asks for a comma: the writer must place them itself, also after a nested or empty
  // container. The smallest int64_t is written as a subtraction because 9223372036854775808 does
  // not fit a long long.
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(1)
      .Int(-9223372036854775807LL - 1)
      .EndArray()
      .Key("b")
      .Bool(true)
      .Key("c")
      .Null()
      .Key("d")
      .BeginObject()
      .EndObject()
      .Key("e")
      .BeginArray()
      .BeginObject()
      .Key("x")
      .String("y")
      .EndObject()
      .BeginObject()
      .EndObject()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\"a\":[1,-9223372036854775808],\"b\":true,\"c\":null,\"d\":{},"
            "\"e\":[{\"x\":\"y\"},{}]}");
}

TEST(JsonWriterTest, HostileStringsRoundTrip) {
  // The explicit length 8 keeps the bytes after the NUL.
  const std::string cases[] = {
      "plain",
      "quote\" backslash\\ slash/",
      std::string("nul\0byte", 8),
      "tab\t nl\n cr\r bell\x07 esc\x1b del\x7f",
      "utf8 é ✓ 😀",
      "</script>'",
  };
  for (const std::string& s : cases) {
    JsonWriter w;
    w.BeginObject().Key(s).String(s).EndObject();
    nlohmann::json j = nlohmann::json::parse(w.str());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j.begin().key(), s);
    EXPECT_EQ(j.begin().value().get<std::string>(), s);
  }
}

TEST(JsonWriterTest, InvalidUtf8BecomesReplacementCharacter) {
  JsonWriter w;
  // The literal is split because \xff would take the b as another hex digit. Each bad byte gives
  // one U+FFFD: \xc3 one, the encoded surrogate three, so four follow the b.
  w.String(
      "a\xff"
      "b\xc3"
      "\xed\xa0\x80");
  nlohmann::json j = nlohmann::json::parse(w.str());
  EXPECT_EQ(j.get<std::string>(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace lanefold
