/*
 * Pins down which C++ values GetStructHash treats as equal and what tree they are reduced to
 * first. Small records with field tables feed two helpers: H returns the final hash, while Norm
 * stops at the Generic tree, so a test can see which keys and values survived. Expected results
 * are built by hand, either as Generic trees or as encoded bytes hashed by XxhOf. The later tests
 * call the naming, path and sorting helpers directly. The byte values written here are CBOR
 * encodings.
 */
#include "hash/struct_hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <bit>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lanefold {

// Test records. Inner sits at the top level or under Outer's field x, which
// is what the ignore-path tests need.
struct Inner {
  // The declared name differs from the tag "ok" only in case, so a test can tell which of the two
  // an ignore path is matched against.
  int64_t Ok = 0;
  int64_t X = 0;
};
template <>
struct RecordFields<Inner> {
  static constexpr auto kFields = std::make_tuple(Field("Ok", &Inner::Ok, "ok"),
                                                  Field("X", &Inner::X, "x"));
};

struct Outer {
  int64_t Ok = 0;
  Inner X;
};
template <>
struct RecordFields<Outer> {
  static constexpr auto kFields = std::make_tuple(
      Field("Ok", &Outer::Ok, "ok,omitempty"), Field("X", &Outer::X, "x"));
};

// Each member holds a different number, so the value found under a key shows which field produced
// it.
class Tagged {
 public:
  int64_t Plain = 1;
  int64_t Dash = 2;
  int64_t Comma = 3;
  int64_t Named = 4;
  int64_t DashComma = 5;
  int64_t Dropped = 6;
  int64_t Kept = 7;
  int64_t Overwritten = 8;
  int64_t Winner = 9;

 private:
  // Lets the specialization below form &Tagged::hidden_, which would not compile without access to
  // the private member.
  friend struct RecordFields<Tagged>;
  int64_t hidden_ = 10;
};
template <>
struct RecordFields<Tagged> {
  // The order matters for the two "same" entries: Winner has to stay after Overwritten, since
  // FieldNamesAndSkips expects the later one to survive.
  static constexpr auto kFields = std::make_tuple(
      Field("Plain", &Tagged::Plain), Field("Dash", &Tagged::Dash, "-"),
      Field("Comma", &Tagged::Comma, ",omitempty"),
      Field("Named", &Tagged::Named, "named,omitempty"),
      Field("DashComma", &Tagged::DashComma, "-,"),
      Field("Dropped", &Tagged::Dropped, "dropped", "ignore"),
      Field("Kept", &Tagged::Kept, "kept", "ignore,omitempty"),
      Field("Overwritten", &Tagged::Overwritten, "same"),
      Field("Winner", &Tagged::Winner, "same"),
      Field("hidden", &Tagged::hidden_, "hidden", "", FieldAccess::kPrivate));
};

// Every field is skipped.
struct Silent {
  int64_t Gone = 0;
};
template <>
struct RecordFields<Silent> {
  // The single entry is dropped, which leaves a record with no keys. WhatCountsAsEqual expects
  // that to hash as an empty map, not as null.
  static constexpr auto kFields =
      std::make_tuple(Field("Gone", &Silent::Gone, "gone", "ignore"));
};

namespace {

// Hashes literal bytes with XXH64 and seed 0, so the expected value does not depend on the encoder
// being tested.
uint64_t XxhOf(std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> b(bytes);
  return XXH64(b.data(), b.size(), 0);
}

// A failed hash is reported with EXPECT because gtest's ASSERT macros need a function returning
// void. The test is marked failed, but the hash is still returned and compared.
template <typename T>
uint64_t H(const T& v, const std::vector<std::string>& ignore = {}) {
  HashResult r = GetStructHash(v, ignore);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  return r.hash;
}

// The empty second argument is the root's path. Joined to a first key it adds no dot, so an ignore
// entry "ok" names a top-level field.
template <typename T>
Generic Norm(const T& v, const std::vector<std::string>& ignore = {}) {
  const IgnoreSet ign(ignore);
  return toGenericNoIdx(v, "", ign);
}

Generic IntMap(std::initializer_list<std::pair<std::string, int64_t>> kv) {
  GenericMap m;
  for (const auto& [k, v] : kv) m.Set(k, Generic::Int(v));
  return Generic::Map(std::move(m));
}

// Keeps the map's own iteration order, so comparing the result checks key order as well as key
// names.
std::vector<std::string> Keys(const Generic& g) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : g.map()) keys.push_back(k);
  return keys;
}

// A missing value encodes as the single byte f6 (null) and an empty map as a0. An ignore path that
// matches nothing leaves the empty map as it is.
TEST(StructHashTest, NoValueAndEmptyTable) {
  const uint64_t null_hash = XxhOf({0xf6});
  EXPECT_EQ(H(nullptr), null_hash);
  EXPECT_EQ(H(std::nullopt), null_hash);
  EXPECT_EQ(H(std::unique_ptr<std::map<std::string, Inner>>()), null_hash);
  EXPECT_EQ(H(std::map<std::string, Inner>(), {"x"}), XxhOf({0xa0}));
}

enum class Colour : uint8_t { kRed = 3 };

// Both sides are wrapped in functions returning a hash, so one table can compare values of
// unrelated types.
struct RelationCase {
  const char* name;
  std::function<uint64_t()> a;
  std::function<uint64_t()> b;
  bool same;
};

TEST(StructHashTest, WhatCountsAsEqual) {
  // Static storage lets the lambdas below use these without a capture; nan is a local variable and
  // has to be captured.
  static const int kSeven = 7;
  static const int* const kSevenPtr = &kSeven;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RelationCase cases[] = {
      {"list order",
       [] {
         return H(std::vector<int>{1, 2});
       },
       [] {
         return H(std::vector<int>{2, 1});
       },
       true},
      {"record list order",
       [] {
         // Inner has no operator<, so the elements need an order that does not come from their C++
         // type; sortSlice uses their encodings.
         return H(std::vector<Inner>{{1, 2}, {3, 4}});
       },
       [] {
         return H(std::vector<Inner>{{3, 4}, {1, 2}});
       },
       true},
      {"byte order",
       [] {
         return H(std::vector<uint8_t>{1, 2, 3});
       },
       [] {
         // Bytes count as a list of numbers whose order is ignored, and the container, array or
         // vector, makes no difference.
         return H(std::array<uint8_t, 3>{3, 1, 2});
       },
       true},
      {"nested list order",
       [] {
         // Inner lists must be sorted before the outer one. {2, 1} becomes 82 01 02 and {3} is 81
         // 03, so both sides end as {3}, {1, 2}.
         return H(std::vector<std::vector<int>>{{2, 1}, {3}});
       },
       [] {
         return H(std::vector<std::vector<int>>{{3}, {1, 2}});
       },
       true},
      {"bool list order",
       [] {
         // Elements of vector<bool> are proxy objects, not bool references, so they need to be
         // converted as bools all the same.
         return H(std::vector<bool>{true, false});
       },
       [] {
         return H(std::vector<bool>{false, true});
       },
       true},
      {"set is a list",
       [] {
         return H(std::set<int>{3, 1});
       },
       [] {
         return H(std::vector<int>{1, 3});
       },
       true},
      {"list multiplicity",
       [] {
         // Both lists have three elements and the same distinct values. Only the counts differ, so
         // removing duplicates while sorting would make them equal.
         return H(std::vector<int>{1, 1, 2});
       },
       [] {
         return H(std::vector<int>{1, 2, 2});
       },
       false},
      {"signed vs unsigned", [] { return H(int32_t{5}); },
       [] { return H(uint64_t{5}); }, true},
      {"8-bit vs 64-bit -1", [] { return H(int8_t{-1}); },
       [] { return H(int64_t{-1}); }, true},
      {"min int64", [] { return H(std::numeric_limits<int64_t>::min()); },
       [] { return H(std::numeric_limits<int64_t>::max()); }, false},
      {"integer vs float", [] { return H(1); }, [] { return H(1.0); }, false},
      {"float widened", [] { return H(0.5f); }, [] { return H(0.5); }, true},
      {"0.1f is not 0.1", [] { return H(0.1f); }, [] { return H(0.1); }, false},
      {"NaN sign", [nan] { return H(nan); }, [nan] { return H(-nan); }, true},
      {"NaN width and payload",
       [] { return H(std::numeric_limits<float>::signaling_NaN()); },
       [] { return H(std::bit_cast<double>(uint64_t{0x7ff8000000000abc})); },
       true},
      {"absent list is empty",
       [] { return H(std::optional<std::vector<int>>()); },
       [] { return H(std::vector<int>()); }, true},
      {"absent map is null",
       [] { return H(std::optional<std::map<std::string, int>>()); },
       [] { return H(nullptr); }, true},
      {"absent map is not empty",
       [] { return H(std::optional<std::map<std::string, int>>()); },
       [] { return H(std::map<std::string, int>()); }, false},
      {"text kinds", [] { return H(std::string("wg0")); },
       [] { return H(std::string_view("wg0")); }, true},
      {"C string", [] { return H(static_cast<const char*>("wg0")); },
       [] { return H("wg0"); }, true},
      {"reference chain", [] { return H(&kSevenPtr); },
       [] { return H(std::make_unique<std::optional<int>>(7)); }, true},
      {"held alternative",
       [] { return H(std::variant<std::string, int64_t>(int64_t{7})); },
       [] { return H(std::cref(kSeven)); }, true},
      {"enum", [] { return H(Colour::kRed); }, [] { return H(3u); }, true},
      {"integer keys",
       [] {
         // Integer keys turn into decimal text, so 10 and 9 meet "10" and "9" on the other side.
         return H(std::map<int, int>{{10, 1}, {9, 2}});
       },
       [] {
         return H(std::map<std::string, int>{{"9", 2}, {"10", 1}});
       },
       true},
      {"bool keys",
       [] {
         // The key's text is "true", not "1".
         return H(std::map<bool, int>{{true, 1}});
       },
       [] {
         return H(std::map<std::string, int>{{"true", 1}});
       },
       true},
      {"map container",
       [] {
         return H(std::unordered_map<std::string, int>{{"a", 1}});
       },
       [] {
         return H(std::map<std::string, int>{{"a", 1}});
       },
       true},
      {"record is its map",
       [] {
         return H(Inner{1, 2});
       },
       [] {
         return H(std::map<std::string, int64_t>{{"ok", 1}, {"x", 2}});
       },
       true},
      {"record without fields is an empty map", [] { return H(Silent{}); },
       [] { return H(std::map<std::string, int>()); }, true},
      {"empty ignore text",
       [] {
         // The root's own path is empty text too, so an empty ignore entry must not match it, or
         // the whole value would be dropped.
         return H(Outer{1, {2, 3}}, {""});
       },
       [] {
         return H(Outer{1, {2, 3}});
       },
       true},
      {"ignore is case-sensitive",
       [] {
         return H(Inner{1, 2}, {"OK"});
       },
       [] {
         return H(Inner{1, 2});
       },
       true},
  };
  for (const RelationCase& c : cases) {
    EXPECT_EQ(c.a() == c.b(), c.same) << c.name;
  }
}

struct IgnoreCase {
  const char* name;
  std::function<Generic()> got;
  Generic want;
};

// Builds what is left of Outer{1, {2, 3}}. A nullopt leaves that "ok" key out, and with_x false
// drops the whole subtree, whatever inner_ok says.
Generic OuterWant(std::optional<int64_t> ok, std::optional<int64_t> inner_ok,
                  bool with_x = true) {
  GenericMap m;
  if (ok) m.Set("ok", Generic::Int(*ok));
  if (with_x) {
    GenericMap x;
    if (inner_ok) x.Set("ok", Generic::Int(*inner_ok));
    x.Set("x", Generic::Int(3));
    m.Set("x", Generic::Map(std::move(x)));
  }
  return Generic::Map(std::move(m));
}

// An ignore path is matched from the root through the tag names, so "ok" and "x.ok" each remove
// one field of Outer and leave the other.
TEST(StructHashTest, IgnorePathsMatchOnlyTheirDepth) {
  const Outer outer{1, {2, 3}};
  GenericMap table_want;
  table_want.Set("a", IntMap({{"x", 3}}));
  table_want.Set("b", IntMap({{"x", 4}}));
  GenericList list_want;
  list_want.push_back(IntMap({{"x", 3}}));
  list_want.push_back(IntMap({{"x", 4}}));
  const IgnoreCase cases[] = {
      {"top-level table values",
       [] {
         // Table keys add nothing to the path: the records' field is reached as "ok", not as
         // "a.ok" or "b.ok".
         return Norm(std::map<std::string, Inner>{{"a", {1, 3}}, {"b", {2, 4}}},
                     {"ok"});
       },
       Generic::Map(table_want)},
      {"top-level list elements",
       [] {
         // List elements add no index to the path either. The input order is 4, 3, but the result
         // is sorted, so list_want holds 3 first.
         return Norm(std::vector<Inner>{{2, 4}, {1, 3}}, {"ok"});
       },
       Generic::List(list_want)},
      {"ok leaves x.ok", [&] { return Norm(outer, {"ok"}); },
       OuterWant(std::nullopt, 2)},
      {"x.ok leaves ok", [&] { return Norm(outer, {"x.ok"}); },
       OuterWant(1, std::nullopt)},
      {"x drops the subtree", [&] { return Norm(outer, {"x"}); },
       OuterWant(1, std::nullopt, false)},
      {"declared name is not a path", [&] { return Norm(outer, {"Ok"}); },
       OuterWant(1, 2)},
  };
  for (const IgnoreCase& c : cases) {
    EXPECT_TRUE(c.got() == c.want) << c.name;
  }
}

// The expected keys run from shorter to longer, then by byte value: "-" first, then the
// four-letter names, then the five-letter ones, with capitals ahead of small letters.
TEST(StructHashTest, FieldNamesAndSkips) {
  const Generic g = Norm(Tagged{});
  // "-" and a leading comma keep the declared name, "-," names the field
  // "-", hash:"ignore" drops Dropped but "ignore,omitempty" keeps Kept, the
  // private field is out, and the later of two "same" fields wins.
  EXPECT_EQ(Keys(g), (std::vector<std::string>{"-", "Dash", "kept", "same",
                                               "Comma", "Plain", "named"}));
  // 5 is DashComma's value; Dash holds 2 and sits under its declared name.
  EXPECT_EQ(g.map().Find("-")->int_value(), 5);
  EXPECT_EQ(g.map().Find("same")->int_value(), 9);
}

TEST(StructHashTest, JsonNameOrField) {
  const struct {
    const char* tag;
    const char* want;
  } cases[] = {
      {"", "Decl"},           {"-", "Decl"}, {"name", "name"}, {",opt", "Decl"},
      {"ok,omitempty", "ok"}, {"-,", "-"},   {"a,b,c", "a"},
  };
  // The name is the text before the first comma, so "a,b,c" gives "a". An empty name, or a tag
  // that is exactly "-", falls back to "Decl".
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNameOrField(FieldInfo{"Decl", c.tag, ""}), c.want) << c.tag;
  }
}

TEST(StructHashTest, JoinPath) {
  EXPECT_EQ(joinPath("", "ok"), "ok");
  EXPECT_EQ(joinPath("x", "ok"), "x.ok");
  EXPECT_EQ(joinPath("a.b", "c"), "a.b.c");
}

// Encodings are compared byte by byte, not by length first: the empty list is the single byte 80,
// yet it comes after the two-byte 61 62.
TEST(StructHashTest, SortSliceOrdersByEncoding) {
  GenericList l;
  l.push_back(Generic::List());     // 80
  l.push_back(Generic::Text("b"));  // 61 62
  l.push_back(Generic::Int(-1));    // 20
  l.push_back(Generic::Text("a"));  // 61 61
  l.push_back(Generic::Uint(24));   // 18 18
  l.push_back(Generic::Int(1));     // 01
  sortSlice(l);
  GenericList want;
  want.push_back(Generic::Int(1));
  want.push_back(Generic::Uint(24));
  want.push_back(Generic::Int(-1));
  want.push_back(Generic::Text("a"));
  want.push_back(Generic::Text("b"));
  want.push_back(Generic::List());
  EXPECT_TRUE(l == want);
}

// The integer 1 and the text "1" both become the key "1", so three entries shrink to two. Which
// value survives is left open: 10 and 20 are both accepted.
TEST(StructHashTest, MixedKeyKindsCollapse) {
  const std::map<std::variant<int64_t, std::string>, int> m = {
      {int64_t{1}, 10}, {std::string("1"), 20}, {std::string("2"), 30}};
  const Generic g = Norm(m);
  // Has to be an ASSERT, because the next line dereferences what Find returns for "1".
  ASSERT_EQ(Keys(g), (std::vector<std::string>{"1", "2"}));
  const int64_t survivor = g.map().Find("1")->int_value();
  EXPECT_TRUE(survivor == 10 || survivor == 20) << survivor;
}

// A void pointer has no type to follow, so its address becomes the text. That changes between
// runs, so only the "0x" prefix is checked.
TEST(StructHashTest, KindsOutsideTheModelBecomeText) {
  EXPECT_EQ(Norm(std::complex<double>(1, -2)).text(), "(1-2i)");
  int x = 0;
  const Generic addr = Norm(static_cast<void*>(&x));
  EXPECT_EQ(addr.text().rfind("0x", 0), 0u);
}

}  // namespace
}  // namespace lanefold
