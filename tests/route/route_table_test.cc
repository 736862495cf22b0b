// The hash that decides whether the route is programmed again: what it
// sees of a route table, and which changes move it.
#include "route/route_table.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <functional>

#include "hash/struct_hash.h"

namespace lanefold {
namespace {

// Hashes hand-written bytes with seed 0, apart from the encoder under test, so a changed encoding
// fails even if it still tells tables apart.
uint64_t XxhOf(std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> b(bytes);
  return XXH64(b.data(), b.size(), 0);
}

// Gives the keys in the map's own iteration order, unsorted, so comparing the result checks order
// as well as content.
std::vector<std::string> Keys(const Generic& g) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : g.map()) keys.push_back(k);
  return keys;
}

TEST(RoutesHashTest, LeavesOutTheProbeFigures) {
  EXPECT_EQ(RoutesHashIgnore(),
            (std::vector<std::string>{"ok", "fail", "age", "probeRtt"}));
  // An empty table still encodes to one byte, the CBOR header of a map without entries, so its
  // hash is not that of empty input.
  EXPECT_EQ(RoutesHash(RouteTable()), XxhOf({0xa0}));
}

// The braces fill Interface, Up, Ok, Fail, Age, ProbeRtt and Weight in that order, so wga has Ok
// 4, Age 12 and Weight 256. The worked bytes and the change cases depend on these values.
RouteTable WorkedTable() {
  RouteTable t;
  t["wga"] = RouteInferface{"wga", true, 4, 0, 12, 9500, 256};
  t["wgb"] = RouteInferface{"wgb", false, 0, 2, 130, -1, 0};
  return t;
}

TEST(RoutesHashTest, WorkedExample) {
  const RouteTable t = WorkedTable();
  const IgnoreSet ignore(RoutesHashIgnore());
  const Generic g = toGenericNoIdx(t, "", ignore);
  ASSERT_EQ(Keys(g), (std::vector<std::string>{"wga", "wgb"}));
  // Record keys come shortest first, with 2, 6 and 9 letters, not alphabetically; the bytes below
  // need the same order.
  for (const auto& [name, rec] : g.map()) {
    EXPECT_EQ(Keys(rec),
              (std::vector<std::string>{"up", "weight", "interface"}));
  }
  // CBOR puts the length of a short text in its first byte: 0x60 + 3 gives 0x63 for "wga". Weight
  // 256 takes 0x19 and two bytes, high byte first (0x01 * 256 + 0x00), while weight 0 fits in one
  // byte.
  const uint64_t want = XxhOf({
      0xa2,                                                   // map(2)
      0x63, 'w', 'g', 'a',                                    // "wga"
      0xa3,                                                   // map(3)
      0x62, 'u', 'p', 0xf5,                                   // up: true
      0x66, 'w', 'e', 'i',  'g', 'h', 't', 0x19, 0x01, 0x00,  // weight: 256
      0x69, 'i', 'n', 't',  'e', 'r', 'f', 'a',  'c',  'e',   // interface:
      0x63, 'w', 'g', 'a',                                    //   "wga"
      0x63, 'w', 'g', 'b',                                    // "wgb"
      0xa3,                                                   // map(3)
      0x62, 'u', 'p', 0xf4,                                   // up: false
      0x66, 'w', 'e', 'i',  'g', 'h', 't', 0x00,              // weight: 0
      0x69, 'i', 'n', 't',  'e', 'r', 'f', 'a',  'c',  'e',   // interface:
      0x63, 'w', 'g', 'b',                                    //   "wgb"
  });
  EXPECT_EQ(RoutesHash(t), want);
}

struct RouteChangeCase {
  const char* name;
  std::function<void(RouteTable&)> change;
  bool changes_hash;
};

TEST(RoutesHashTest, ChangesThatMatter) {
  const RouteChangeCase cases[] = {
      {"tunnel added", [](RouteTable& t) { t["wgc"] = RouteInferface{"wgc"}; },
       true},
      {"tunnel removed", [](RouteTable& t) { t.erase("wgb"); }, true},
      {"goes down", [](RouteTable& t) { t["wga"].Up = false; }, true},
      {"goes up", [](RouteTable& t) { t["wgb"].Up = true; }, true},
      {"weight", [](RouteTable& t) { t["wga"].Weight = 64; }, true},
      {"weights swap",
       [](RouteTable& t) {
         // The table still holds the weights 256 and 0 afterwards, so this passes only if the hash
         // ties each weight to its tunnel.
         t["wga"].Weight = 0;
         t["wgb"].Weight = 256;
       },
       true},
      {"ok", [](RouteTable& t) { t["wga"].Ok = 5; }, false},
      {"fail", [](RouteTable& t) { t["wgb"].Fail = 3; }, false},
      {"age", [](RouteTable& t) { t["wga"].Age = 13; }, false},
      {"probeRtt", [](RouteTable& t) { t["wga"].ProbeRtt = 9700; }, false},
      {"all volatile fields",
       [](RouteTable& t) {
         for (auto& [name, r] : t) {
           r.Ok += 1;
           r.Fail += 1;
           r.Age = -1;
           r.ProbeRtt = 123456;
         }
       },
       false},
  };
  const uint64_t base = RoutesHash(WorkedTable());
  for (const RouteChangeCase& c : cases) {
    // A fresh table for each case keeps an earlier change out of this comparison.
    RouteTable t = WorkedTable();
    c.change(t);
    EXPECT_EQ(RoutesHash(t) != base, c.changes_hash) << c.name;
  }
}

}  // namespace
}  // namespace lanefold
