/*
 * Checks the JSON writer's output in two ways. The structure test compares the exact text, which
 * pins down comma placement and the lack of whitespace. The string tests parse the output again
 * with nlohmann::json and compare the decoded value, so they leave open which escape form is used.
 * Strings mostly go in both as a key and as a value, since both places need escaping.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace lanefold {
namespace {

TEST(JsonWriterTest, StructureAndScalars) {
  JsonWriter w;
  // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
  // fit a long long literal. Empty objects are tried both as a member's value and as an array's
  // last element.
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
  // The explicit length 8 keeps the text after the NUL; without it the string would end at "nul".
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
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // Five bytes are invalid here: ff, c3 and the three of the encoded surrogate, so five
  // replacement characters come back.
  w.String(
      "a\xff"
      "b\xc3"
      "\xed\xa0\x80");
  nlohmann::json j = nlohmann::json::parse(w.str());
  EXPECT_EQ(j.get<std::string>(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// Every byte value, alone and inside a name, and a few UTF-8 sequences:
// the output is JSON, and it decodes to the input where that is valid
// UTF-8, with each byte that starts no valid sequence read as U+FFFD.
TEST(JsonWriterTest, EveryByteGivesValidJson) {
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, decoded;
  };
  std::vector<Case> cases;
  for (int b = 0; b <= 255; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // A byte from 0x80 up is never a whole UTF-8 sequence, and neither the end of the string nor
    // the x after it can complete one.
    const std::string as_read = b < 0x80 ? byte : kFffd;
    cases.push_back({byte, as_read});
    cases.push_back({"wg." + byte + "x", "wg." + as_read + "x"});
  }
  const Case kUtf8[] = {
      {"\xc3\xa9", "\xc3\xa9"},                             // two bytes
      {"\xe2\x9c\x93", "\xe2\x9c\x93"},                     // three bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},             // four bytes
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},                     // U+FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},             // U+10FFFF
      {"\xc0\xaf", kFffd + kFffd},                          // overlong "/"
      {"\xc1\xbf", kFffd + kFffd},                          // overlong
      {"\xe0\x80\xaf", kFffd + kFffd + kFffd},              // overlong
      {"\xf0\x80\x80\xaf", kFffd + kFffd + kFffd + kFffd},  // overlong
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},              // surrogate D800
      {"\xed\xbf\xbf", kFffd + kFffd + kFffd},              // surrogate DFFF
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above 10FFFF
      {"\xf0\x9f\x98", kFffd + kFffd + kFffd},              // truncated
      {"\xe2\x9c", kFffd + kFffd},                          // truncated
      {"\xe2\x9cx", kFffd + kFffd + "x"},                   // cut by ASCII
  };
  for (const Case& c : kUtf8) {
    cases.push_back(c);
    cases.push_back({"wg." + c.in + "x", "wg." + c.decoded + "x"});
  }
  for (const Case& c : cases) {
    JsonWriter w;
    w.BeginObject().Key(c.in).String(c.in).EndObject();
    // With exceptions turned off, bad output gives a discarded value instead of a throw, so the
    // failure message can show the bytes.
    nlohmann::json j = nlohmann::json::parse(w.str(), nullptr, false);
    ASSERT_FALSE(j.is_discarded())
        << testing::Bytes(c.in) << " gave " << testing::Bytes(w.str());
    // Stops the test before begin() is dereferenced on an empty object.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j.begin().key(), c.decoded) << testing::Bytes(c.in);
    EXPECT_EQ(j.begin().value().get<std::string>(), c.decoded)
        << testing::Bytes(c.in);
  }
}

}  // namespace
}  // namespace lanefold
