#include "host/hash_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

using Text = std::optional<std::string>;

// Which policies spread flows by addresses alone, for each family: said for
// 0 and 2, and for 3 with fields that hold no port (the flow label named
// only where it is hashed); nothing for 1, for fields with a port, and for
// texts that are not a number.
TEST(AddressOnlyHashNoteTest, Table) {
  struct Case {
    bool v6;
    Text policy, fields;
    std::string want;  // empty: nothing said
  } cases[] = {
      {false, "0\n", std::nullopt,
       "net.ipv4.fib_multipath_hash_policy is 0: the kernel spreads flows "
       "over the tunnels by their addresses, not their ports: all flows "
       "between two hosts share one tunnel (set it to 1 to spread them by "
       "their ports too)"},
      {false, "1\n", std::nullopt, ""},
      {false, "2\n", std::nullopt,
       "net.ipv4.fib_multipath_hash_policy is 2: the kernel spreads flows "
       "over the tunnels by their addresses, not their ports: all flows "
       "between two hosts share one tunnel (set it to 1 to spread them by "
       "their ports too)"},
      {false, "3\n", "0x0007\n",
       "net.ipv4.fib_multipath_hash_policy is 3 and "
       "net.ipv4.fib_multipath_hash_fields holds no port: the kernel spreads "
       "flows over the tunnels by their addresses, not their ports: all flows "
       "between two hosts share one tunnel (set it to 1 to spread them by "
       "their ports too)"},
      {false, "3\n", "0x0037\n", ""},
      {false, "3\n", "0x0c03\n", ""},
      {false, "3\n", std::nullopt, ""},
      {true, "0\n", std::nullopt,
       "net.ipv6.fib_multipath_hash_policy is 0: the kernel spreads flows "
       "over the tunnels by their addresses and flow label, not their ports: "
       "flows between two hosts share one tunnel unless their senders label "
       "them (set it to 1 to spread them by their ports too)"},
      {true, "1\n", std::nullopt, ""},
      {true, "3\n", "0x0003\n",
       "net.ipv6.fib_multipath_hash_policy is 3 and "
       "net.ipv6.fib_multipath_hash_fields holds no port: the kernel spreads "
       "flows over the tunnels by their addresses, not their ports: all flows "
       "between two hosts share one tunnel (set it to 1 to spread them by "
       "their ports too)"},
      {false, std::nullopt, std::nullopt, ""},
      {false, "", std::nullopt, ""},
      {false, "x\n", std::nullopt, ""},
      {false, "-0\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.v6 ? "v6 " : "v4 ") + c.policy.value_or("-") +
                 c.fields.value_or("-"));
    EXPECT_EQ(AddressOnlyHashNote(c.v6, c.policy, c.fields).value_or(""),
              c.want);
  }
}

// The files read under a directory of the test's own: the family's policy,
// the fields only with policy 3, and nothing from a file that is missing or
// holds more than a sysctl's value.
TEST(AddressOnlyHashNoteTest, ReadsTheFamilysFiles) {
  const testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "net/ipv4");
  std::filesystem::create_directories(root / "net/ipv6");
  auto put = [&](const char* file, const std::string& text) {
    std::ofstream(root / file) << text;
  };
  EXPECT_FALSE(ReadAddressOnlyHashNote(false, root.string()));
  put("net/ipv4/fib_multipath_hash_policy", "0\n");
  put("net/ipv6/fib_multipath_hash_policy", "1\n");
  EXPECT_TRUE(ReadAddressOnlyHashNote(false, root.string()));
  EXPECT_FALSE(ReadAddressOnlyHashNote(true, root.string()));
  put("net/ipv4/fib_multipath_hash_policy", "3\n");
  EXPECT_FALSE(ReadAddressOnlyHashNote(false, root.string()));
  put("net/ipv4/fib_multipath_hash_fields", "0x0003\n");
  EXPECT_TRUE(ReadAddressOnlyHashNote(false, root.string()));
  put("net/ipv4/fib_multipath_hash_policy", std::string(100, '0'));
  EXPECT_FALSE(ReadAddressOnlyHashNote(false, root.string()));
}

}  // namespace
}  // namespace lanefold
