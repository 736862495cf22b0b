#include "tunnel/conf_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

IpPrefix Net(const char* text) { return *ParseRoutePrefix(text); }

constexpr char kHead[] = "[Interface]\nPrivateKey = x\nListenPort = 51820\n";

// Peers' AllowedIPs that cover the subnet need Table = off in the
// [Interface] section; nothing else does.
TEST(ConfCheckTest, APeerCoveringTheSubnetNeedsTableOff) {
  const struct {
    std::string text;
    bool needs;
  } cases[] = {
      {std::string(kHead) + "[Peer]\nAllowedIPs = 10.8.0.0/16\n", true},
      {std::string(kHead) + "[Peer]\nAllowedIPs = 10.1.0.2/32, 10.8.0.0/16\n",
       true},
      {std::string(kHead) + "[Peer]\nAllowedIPs = 10.0.0.0/8\n", true},
      {std::string(kHead) + "[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n", true},
      // wg-quick reads keys and off without regard to case.
      {std::string(kHead) + "table=OFF\n[Peer]\nallowedips=10.8.0.0/16\n",
       false},
      {std::string(kHead) + "Table = off\n[Peer]\nAllowedIPs = 10.8.0.0/16\n",
       false},
      {std::string(kHead) +
           "Table = off # no routes\r\n[Peer]\r\nAllowedIPs = 10.8.0.0/16\r\n",
       false},
      // Another table still gets wg-quick's route.
      {std::string(kHead) + "Table = 1234\n[Peer]\nAllowedIPs = 10.8.0.0/16\n",
       true},
      {std::string(kHead) + "Table = auto\n[Peer]\nAllowedIPs = 10.8.0.0/16\n",
       true},
      // Inside the subnet, another network, the other family: no conflict.
      {std::string(kHead) + "[Peer]\nAllowedIPs = 10.8.0.5/32\n", false},
      {std::string(kHead) + "[Peer]\nAllowedIPs = 10.8.0.0/17\n", false},
      {std::string(kHead) + "[Peer]\nAllowedIPs = 10.9.0.0/16\n", false},
      {std::string(kHead) + "[Peer]\nAllowedIPs = fd00::/8\n", false},
      // Commented out, or in the wrong section.
      {std::string(kHead) + "[Peer]\n# AllowedIPs = 10.8.0.0/16\n", false},
      {std::string(kHead) + "AllowedIPs = 10.8.0.0/16\n", false},
      {"[Peer]\nAllowedIPs = 10.8.0.0/16\nTable = off\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Bytes(c.text));
    EXPECT_EQ(NeedsTableOff(c.text, Net("10.8.0.0/16")), c.needs);
  }
  EXPECT_TRUE(
      NeedsTableOff("[Peer]\nAllowedIPs = fd00:8::/48\n", Net("fd00:8::/64")));
}

// One warning per file that needs it, naming the file; a file that cannot
// be read says nothing.
TEST(ConfCheckTest, EachFileThatNeedsItIsNamedOnce) {
  testing::TempDir dir;
  dir.Write("wg.a.conf", "[Peer]\nAllowedIPs = 10.8.0.0/16\n");
  dir.Write("wg.b.conf",
            "[Interface]\nTable = off\n[Peer]\nAllowedIPs = "
            "10.8.0.0/16\n");
  dir.Write("wg.c.conf", "[Peer]\nAllowedIPs = 10.8.0.0/16\n");
  ASSERT_EQ(chmod(dir.File("wg.c.conf").c_str(), 0), 0);
  const bool unreadable = access(dir.File("wg.c.conf").c_str(), R_OK) != 0;
  mkdir(dir.File("wg.d.conf").c_str(), 0755);
  const std::vector<std::string> got = TableOffWarnings(
      dir.path(), {"wg.a", "wg.b", "wg.c", "wg.d", "wg.e"}, Net("10.8.0.0/16"));
  std::vector<std::string> want = {
      "tunnel file " + dir.File("wg.a.conf") +
      ": its peers' AllowedIPs cover 10.8.0.0/16 and it has no Table = off: "
      "wg-quick adds a route of its own for the subnet, and a second such "
      "tunnel fails to come up (RTNETLINK answers: File exists); add the "
      "line Table = off to its [Interface] section"};
  // As root the file is read whatever its mode.
  if (!unreadable)
    want.push_back(TableOffWarning(dir.File("wg.c.conf"), Net("10.8.0.0/16")));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lanefold
