// The pool of things kept open between uses: taken by key, the most
// recently given first, and dropped when idle too long or over the limit.
#include "base/kept_pool.h"

#include <gtest/gtest.h>

#include <memory>

namespace lanefold {
namespace {

using std::chrono::seconds;
using Time = KeptPool<int>::Time;

// What is dropped must be destroyed, not leaked: a shared count shows it.
TEST(KeptPoolTest, Steps) {
  auto live = std::make_shared<int>(0);
  KeptPool<std::shared_ptr<int>> pool(3, seconds(60));
  const Time t0;
  struct Step {
    const char* what;  // "give KEY AT" or "take KEY"
    const char* key;
    int at;
    size_t size;  // kept after the step
    bool got;     // for a take: something came out
  } steps[] = {
      {"give", "a", 0, 1, false},
      {"give", "a", 1, 2, false},
      {"take", "b", 0, 2, false},
      {"take", "a", 0, 1, true},
      {"give", "b", 2, 2, false},
      {"give", "c", 3, 3, false},
      // Over the limit: the oldest use (the a given at 0) goes.
      {"give", "d", 4, 3, false},
      {"take", "a", 0, 3, false},
      // b (2) and c (3) idle for more than a minute at 64: dropped.
      {"give", "e", 64, 2, false},
      {"take", "b", 0, 2, false},
      {"take", "d", 0, 1, true},
      {"take", "e", 0, 0, true},
      {"take", "e", 0, 0, false},
  };
  std::vector<std::shared_ptr<int>> out;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " " + s.key + " " +
                 std::to_string(s.at));
    if (std::string(s.what) == "give") {
      pool.Give(s.key, live, t0 + seconds(s.at));
    } else {
      std::optional<std::shared_ptr<int>> got = pool.Take(s.key);
      EXPECT_EQ(got.has_value(), s.got);
      if (got) out.push_back(std::move(*got));
    }
    EXPECT_EQ(pool.size(), s.size);
    // Everything is either kept, taken out, or destroyed.
    EXPECT_EQ(live.use_count(),
              static_cast<long>(1 + pool.size() + out.size()));
  }
}

// Of several kept for one key, the one given last comes out first.
TEST(KeptPoolTest, TheMostRecentlyGivenComesFirst) {
  KeptPool<int> pool(8, seconds(60));
  pool.Give("", 1);
  pool.Give("x", 2);
  pool.Give("", 3);
  EXPECT_EQ(pool.Take("").value_or(0), 3);
  EXPECT_EQ(pool.Take("").value_or(0), 1);
  EXPECT_EQ(pool.Take("x").value_or(0), 2);
}

}  // namespace
}  // namespace lanefold
