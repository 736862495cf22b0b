#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::SmallPipe;
using testing::WithoutFiller;

TEST(EscapeLogNameTest, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", ""},
      {"wg.a", "wg.a"},
      // Printable ASCII stays byte for byte, the backslash included.
      {" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~",
       " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {"a\nb", "a\\x0ab"},
      {"\r\t", "\\x0d\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      // Valid UTF-8 stays; C1 controls (U+0080..U+009F) do not.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"\xc2\x85", "\\xc2\\x85"},
      // Invalid UTF-8, byte by byte: stray, truncated, overlong, surrogate,
      // beyond U+10FFFF.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80x", "\\x80x"},
      {"x\xc3", "x\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLogName(c.name), c.want);
  }
}

// Lines as writeLog writes them, read back; the reader must refuse
// anything else, so a test cannot pass on a line of the wrong layout.
TEST(LogLineMessageTest, ReadsWhatWriteLogWrites) {
  testing::LogCapture log;
  writeLog("Running DONE");
  writeLog("");
  writeLog("two\nlines");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Running DONE", "", "two\nlines"}));

  const char* refused[] = {
      "[lanefold] 2026-12-15 10:00:00 no line feed",
      "[lanefold] 2026-12-15 10:00:00message\n",
      "[lanefold] 2026-12-15 10:00:00 \n",
      "[lanefold] 2026-12-15 10:00 short\n",
      "[lanefold] 2026-12-15T10:00:00 x\n",
      "[lanefolder] 2026-12-15 10:00:00 x\n",
      "<5>[lanefold] 2026-12-15 10:00:00 x\n",
      "",
  };
  for (const char* line : refused) {
    EXPECT_FALSE(LogLineMessage(line).has_value()) << testing::Bytes(line);
  }
}

TEST(IsJournalStreamTest, NamesTheDescriptorsDeviceAndInode) {
  testing::TempDir dir;
  dir.Write("out", "");
  dir.Write("other", "");
  const int fd = open(dir.File("out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st, other;
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(stat(dir.File("other").c_str(), &other), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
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
    EXPECT_EQ(IsJournalStream(fd, c.value ? c.value->c_str() : nullptr),
              c.journal)
        << (c.value ? *c.value : "(unset)");
  }
  close(fd);
  EXPECT_EQ(JournalPriorityPrefix(LogPriority::kErr), "<3>");
  EXPECT_EQ(JournalPriorityPrefix(LogPriority::kNotice), "<5>");
  EXPECT_EQ(JournalPriorityPrefix(LogPriority::kInfo), "<6>");
}

TEST(DroppedLinesMessageTest, CountsInWords) {
  EXPECT_EQ(DroppedLinesMessage(1),
            "1 log line dropped (standard output stalled)");
  EXPECT_EQ(DroppedLinesMessage(37),
            "37 log lines dropped (standard output stalled)");
}

TEST(LineWriterTest, StalledOutputDropsCountsAndReportsOnceItFlows) {
  SmallPipe pipe;
  ASSERT_EQ(pipe.capacity, 4096);
  pipe.Fill();
  LineWriter writer(pipe.write_fd, 3, 1 << 20);
  // None of these may wait for the output; a writer that blocks hangs here.
  for (int i = 0; i < 10; ++i) writer.Write("L" + std::to_string(i) + "\n");
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(0)));

  // Once the output is read, the lines that were kept come out whole and in
  // order, followed by the count of the others.
  const std::regex kept_then_count(
      "(L[0-9]\n)+\\[lanefold\\] [-0-9]+ [:0-9]+ ([0-9]+) log lines dropped "
      "\\(standard output stalled\\)\n");
  std::string out = WithoutFiller(pipe.ReadUntil([&](const std::string& t) {
    return std::regex_search(t, std::regex("dropped.*\n"));
  }));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kept_then_count)) << out;
  const int kept = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  std::string want;
  for (int i = 0; i < kept - 1; ++i) want += "L" + std::to_string(i) + "\n";
  EXPECT_EQ(out.substr(0, want.size()), want);
  // The writer's own line plus the queue's three, at least.
  EXPECT_GE(kept - 1, 3);
  EXPECT_EQ(kept - 1 + std::stoi(m[2]), 10);

  // Flowing again: each line is written as it comes.
  writer.Write("after\n");
  EXPECT_EQ(pipe.ReadUntil([](const std::string& t) { return !t.empty(); }),
            "after\n");
  EXPECT_TRUE(writer.Flush(std::chrono::seconds(10)));
}

TEST(LineWriterTest, NonBlockingOutputGetsWholeLines) {
  SmallPipe pipe;
  ASSERT_EQ(pipe.capacity, 4096);
  fcntl(pipe.write_fd, F_SETFL, fcntl(pipe.write_fd, F_GETFL) | O_NONBLOCK);
  LineWriter writer(pipe.write_fd, 100, 1 << 20);
  // Lines of 3000 bytes into a 4096-byte pipe: most are taken in part first.
  std::string want;
  for (int i = 0; i < 12; ++i) {
    std::string line(2999, static_cast<char>('a' + i));
    line += '\n';
    writer.Write(line);
    want += line;
  }
  std::string out = pipe.ReadUntil(
      [&](const std::string& t) { return t.size() >= want.size(); });
  EXPECT_EQ(out, want);
  EXPECT_TRUE(writer.Flush(std::chrono::seconds(10)));
}

TEST(LineWriterTest, LinesFromSeveralThreadsStayWhole) {
  SmallPipe pipe;
  LineWriter writer(pipe.write_fd, 10000, 1 << 24);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 200; ++i)
        writer.Write(std::string(500, static_cast<char>('a' + t)) + "\n");
    });
  }
  std::string out = pipe.ReadUntil(
      [](const std::string& t) { return t.size() >= 4u * 200 * 501; });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(out.size(), 4u * 200 * 501);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 500u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace lanefold
