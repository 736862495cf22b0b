#include "base/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

// The version is set once, in CMakeLists.txt; the package's changelog must
// carry the same upstream version in its newest entry, or the package and
// the daemon would say different things.
TEST(VersionTest, IsTheProjectVersionAndTheChangelogsNewestEntry) {
  const std::string version = LanefoldVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << version;
  const std::string cmake =
      testing::ReadFile(std::string(LANEFOLD_SOURCE_DIR) + "/CMakeLists.txt");
  EXPECT_NE(cmake.find("project(lanefold VERSION " + version + " "),
            std::string::npos);
  const std::string changelog = testing::ReadFile(
      std::string(LANEFOLD_SOURCE_DIR) + "/packaging/debian/changelog");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(changelog, m,
                                std::regex("^lanefold \\(([^)-]+)-[0-9]+\\)")))
      << changelog.substr(0, 80);
  EXPECT_EQ(m[1].str(), version)
      << "packaging/debian/changelog's newest entry is for " << m[1].str()
      << ": add an entry for " << version;
}

}  // namespace
}  // namespace lanefold
