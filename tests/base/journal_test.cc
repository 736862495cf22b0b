/*
 * Checks that a descriptor counts as the journal's only when a "device:inode" string matches its
 * own fstat numbers exactly, and that log priorities map to their "<N>" prefixes.
 */
#include "base/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

TEST(IsJournalStreamTest, NamesTheDescriptorsDeviceAndInode) {
  testing::TempDir dir;
  dir.Write("out", "");
  dir.Write("other", "");
  const int fd = open(dir.File("out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st, other;
  ASSERT_EQ(fstat(fd, &st), 0);
  // Both files exist at once in one directory, so their inodes differ: this pair is well formed
  // but names another file.
  ASSERT_EQ(stat(dir.File("other").c_str(), &other), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  // Number parsers such as strtoul skip leading spaces and take signs; the cases below demand bare
  // digits on both sides and nothing after them.
  struct Case {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {dev + ":" + ino, true},
      {std::nullopt, false},
      {"", false},
      {std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino),
       false},
      {dev + ":" + ino + "x", false},
      {dev + ":", false},
      {":" + ino, false},
      {" " + dev + ":" + ino, false},
      {"-" + dev + ":" + ino, false},
      {dev + ": " + ino, false},
      {dev + ":+" + ino, false},
      {dev + ":" + ino + ":1", false},
  };
  for (const Case& c : cases) {
    // An unset value goes in as a null pointer, the way getenv reports a missing variable.
    EXPECT_EQ(IsJournalStream(fd, c.value ? c.value->c_str() : nullptr),
              c.journal)
        << (c.value ? *c.value : "(unset)");
  }
  close(fd);
  EXPECT_EQ(JournalPriorityPrefix(LogPriority::kErr), "<3>");
  EXPECT_EQ(JournalPriorityPrefix(LogPriority::kNotice), "<5>");
  EXPECT_EQ(JournalPriorityPrefix(LogPriority::kInfo), "<6>");
}

}  // namespace
}  // namespace lanefold
