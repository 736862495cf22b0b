/*
 * Pins the exact bytes the canonical CBOR encoder gives for floats, integers, the other value
 * kinds and maps. The tables pair a Generic value, or a double to wrap in one, with its expected
 * hex; EncodeHex runs the value through a newly made encoder and Hex turns the bytes into text to
 * compare. The map tests build a GenericMap first, by Set or by bulk append, and check that
 * neither insertion order nor a repeated key shows in the output.
 */
#include "hash/cbor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "hash/generic.h"

namespace lanefold {
namespace {

// The high four bits come first, so the byte 0xf9 reads "f9", in the order the expected strings
// are written.
std::string Hex(const CborBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
// cannot stand in a function that returns a string. After a failure the caller still compares
// whatever bytes came out.
std::string EncodeHex(const Generic& g) {
  CanonicalCborEncoder enc;
  EXPECT_TRUE(CanonicalCborEncoder::New(&enc).ok());
  CborBytes out;
  EXPECT_TRUE(enc.Encode(g, &out).ok());
  return Hex(out);
}

struct FloatCase {
  double value;
  const char* hex;
};

TEST(CborTest, FloatTakesShortestExactWidth) {
  // A narrower width is right only when it gives back the same double. 65504 fits the 11
  // significant bits of a half, but 65505 needs 16 and so takes a single. -0.0 keeps its sign bit,
  // while every NaN here, whatever its sign or payload, becomes f97e00.
  const FloatCase cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.5, "f93e00"},
      {-4.0, "f9c400"},
      {65504.0, "f97bff"},  // largest half
      {65505.0, "fa477fe100"},
      {65536.0, "fa47800000"},  // exponent beyond half
      {100000.0, "fa47c35000"},
      {1.1, "fb3ff199999999999a"},
      {1.0 / 3.0, "fb3fd5555555555555"},
      {6.103515625e-05, "f90400"},             // smallest normal half
      {6.097555160522461e-05, "f903ff"},       // largest subnormal half
      {5.960464477539063e-8, "f90001"},        // smallest subnormal half
      {1.7881393432617188e-07, "f90003"},      // 3 * 2^-24
      {8.940696716308594e-08, "fa33c00000"},   // 1.5 * 2^-24: too fine for half
      {2.9802322387695312e-08, "fa33000000"},  // 2^-25: below half
      {3.4028234663852886e+38, "fa7f7fffff"},  // largest single
      {1.401298464324817e-45, "fa00000001"},   // smallest subnormal single
      {7.006492321624085e-46, "fb3690000000000000"},  // below single
      {1e300, "fb7e37e43c8800759c"},
      {static_cast<double>(0.1f), "fa3dcccccd"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {-std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {std::numeric_limits<double>::signaling_NaN(), "f97e00"},
      {std::bit_cast<double>(uint64_t{0xfff0000000000123}), "f97e00"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(EncodeHex(Generic::Float(c.value)), c.hex) << c.value;
  }
}

// Holds a whole Generic, so the table of other kinds below can use it too.
struct IntCase {
  Generic value;
  const char* hex;
};

TEST(CborTest, IntegersUseShortestArgument) {
  // A negative n is written as the argument -1 - n: -24 gives 23, which still fits the first byte
  // (37), and -25 gives 24, which needs one more (3818). The smallest int64 gives 2^63 - 1.
  const IntCase cases[] = {
      {Generic::Uint(0), "00"},
      {Generic::Uint(23), "17"},
      {Generic::Uint(24), "1818"},
      {Generic::Uint(255), "18ff"},
      {Generic::Uint(256), "190100"},
      {Generic::Uint(65535), "19ffff"},
      {Generic::Uint(65536), "1a00010000"},
      {Generic::Uint(4294967295u), "1affffffff"},
      {Generic::Uint(uint64_t{1} << 32), "1b0000000100000000"},
      {Generic::Uint(std::numeric_limits<uint64_t>::max()),
       "1bffffffffffffffff"},
      {Generic::Int(23), "17"},
      {Generic::Int(256), "190100"},
      {Generic::Int(std::numeric_limits<int64_t>::max()), "1b7fffffffffffffff"},
      {Generic::Int(-1), "20"},
      {Generic::Int(-24), "37"},
      {Generic::Int(-25), "3818"},
      {Generic::Int(-256), "38ff"},
      {Generic::Int(-257), "390100"},
      {Generic::Int(-65537), "3a00010000"},
      {Generic::Int(std::numeric_limits<int64_t>::min()), "3b7fffffffffffffff"},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(EncodeHex(c.value), c.hex) << c.hex;
  }
}

GenericMap MapOf(std::initializer_list<std::pair<std::string, int64_t>> kv) {
  GenericMap m;
  for (const auto& [k, v] : kv) m.Set(k, Generic::Int(v));
  return m;
}

TEST(CborTest, OtherKindsAndDefiniteLengths) {
  GenericList mixed;
  mixed.push_back(Generic::Int(1));
  mixed.push_back(Generic::Text("a"));
  // Text lengths follow the same steps as integers: 24 is the first length to need its own byte,
  // hence 7818 before the characters.
  const IntCase cases[] = {
      {Generic(), "f6"},
      {Generic::Bool(false), "f4"},
      {Generic::Bool(true), "f5"},
      {Generic::Text(""), "60"},
      {Generic::Text("a"), "6161"},
      {Generic::Text(std::string(24, 'x')),
       "7818787878787878787878787878787878787878787878787878"},
      {Generic::List(), "80"},
      // The encoder keeps list order; canonical list order is the
      // normaliser's job.
      {Generic::List(mixed), "82016161"},
      {Generic::Map(), "a0"},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(EncodeHex(c.value), c.hex) << c.hex;
  }
}

TEST(CborTest, MapKeysLengthFirstThenBytewise) {
  // Inserted in an order that is wrong both bytewise and by length; the
  // bytes 0xc3 0xa9 must sort after "zz" (unsigned comparison).
  const GenericMap m =
      MapOf({{"aa", 2}, {"\xc3\xa9", 4}, {"b", 1}, {"zz", 3}, {"a", 0}});
  EXPECT_EQ(EncodeHex(Generic::Map(m)),
            "a5"
            "616100"      // "a"
            "616201"      // "b"
            "62616102"    // "aa"
            "627a7a03"    // "zz"
            "62c3a904");  // "\xc3\xa9"
}

TEST(CborTest, GenericMapKeepsOneEntryPerKey) {
  GenericMap set = MapOf({{"k", 1}, {"k", 2}});
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.Find("k")->int_value(), 2);  // Set overwrites

  GenericMap bulk;
  // Both "k" entries carry the same value, so the expected bytes don't depend on which one
  // survives. Canonicalise leaves two entries (a2), with "k" before the longer "aa".
  bulk.AppendUnordered("k", Generic::Int(1));
  bulk.AppendUnordered("aa", Generic::Int(2));
  bulk.AppendUnordered("k", Generic::Int(1));
  bulk.Canonicalise();
  EXPECT_EQ(EncodeHex(Generic::Map(bulk)), "a2616b0162616102");
}

}  // namespace
}  // namespace lanefold
