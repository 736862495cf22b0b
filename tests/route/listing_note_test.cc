#include "route/listing_note.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/env.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const std::string kNoMatch =
    " matches no file (a tunnel's file name has a dot before .conf, like "
    "wg.a.conf)";

// A directory that is missing or no directory has a line of its own, which
// names the setting; one that exists but lists no tunnel says what it
// matched, as before.
TEST(ListingNoteTest, WhyNoTunnelWasFound) {
  TempDir dir;
  dir.Write("wg0.conf", "");
  dir.Write("file", "");
  mkdir(dir.File("empty").c_str(), 0755);
  struct Case {
    std::string etc;
    std::string text;
    LogPriority priority;
  } cases[] = {
      {dir.path(), "no tunnel found: " + dir.path() + "/*.*.conf" + kNoMatch,
       LogPriority::kInfo},
      {dir.File("empty"),
       "no tunnel found: " + dir.File("empty") + "/*.*.conf" + kNoMatch,
       LogPriority::kInfo},
      {dir.File("missing"),
       "no tunnel found: the configuration directory " + dir.File("missing") +
           " (WIREGUARD_ETC_DIR) does not exist",
       LogPriority::kWarning},
      {dir.File("missing/deeper"),
       "no tunnel found: the configuration directory " +
           dir.File("missing/deeper") + " (WIREGUARD_ETC_DIR) does not exist",
       LogPriority::kWarning},
      {dir.File("file"),
       "no tunnel found: " + dir.File("file") +
           " (WIREGUARD_ETC_DIR) is not a directory",
       LogPriority::kWarning},
      {dir.File("file/sub"),
       "no tunnel found: the configuration directory " + dir.File("file/sub") +
           " (WIREGUARD_ETC_DIR) does not exist",
       LogPriority::kWarning},
      // A pattern is searched as one; it is not looked at as a directory.
      {dir.path() + "/m*",
       "no tunnel found: " + dir.path() + "/m*/*.*.conf" + kNoMatch,
       LogPriority::kInfo},
      // Escaped: a line feed in the setting cannot start a line.
      {dir.path() + "/a\nb",
       "no tunnel found: the configuration directory " + dir.path() +
           "/a\\x0ab (WIREGUARD_ETC_DIR) does not exist",
       LogPriority::kWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Bytes(c.etc));
    ScopedEnv env(kEnvEtcDir, c.etc);
    const ListingNote note = NoTunnelNote();
    EXPECT_EQ(note.text, c.text);
    EXPECT_EQ(note.priority, c.priority);
  }
}

TEST(ListingNoteTest, AnUnreadableDirectoryIsSaid) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  TempDir dir;
  mkdir(dir.File("closed").c_str(), 0);
  ScopedEnv env(kEnvEtcDir, dir.File("closed"));
  EXPECT_EQ(NoTunnelNote().text,
            "no tunnel found: cannot read the configuration directory " +
                dir.File("closed") + " (WIREGUARD_ETC_DIR): Permission denied");
  chmod(dir.File("closed").c_str(), 0755);
}

TEST(ListingNoteTest, TunnelsFound) {
  ScopedEnv env(kEnvEtcDir, "/srv/wg\r");
  EXPECT_EQ(TunnelsFoundNote(1).text, "1 tunnel found: /srv/wg\\x0d/*.*.conf");
  EXPECT_EQ(TunnelsFoundNote(3).text, "3 tunnels found: /srv/wg\\x0d/*.*.conf");
}

}  // namespace
}  // namespace lanefold
