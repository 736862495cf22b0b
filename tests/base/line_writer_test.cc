#include "base/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_line.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::PollUntil;
using testing::SmallPipe;
using testing::WithoutFiller;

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

// A LineWriter on a one-page pipe that is full, whose thread is held in the
// write of a page-sized first line: nothing leaves the queue until the test
// reads. A page is the pipe's whole room, so each page read lets exactly
// one more page-sized line out. The reading end is closed before the
// writer goes, so a failed test cannot leave its destructor waiting.
class StalledWriter {
 public:
  StalledWriter(size_t max_lines, size_t max_bytes, std::string prefix = "") {
    EXPECT_EQ(pipe_.capacity, 4096);
    pipe_.Fill();
    writer_.emplace(pipe_.write_fd, max_lines, max_bytes, std::move(prefix));
    Write(Page('H'));
    held_ = PollUntil([&] { return writer_->queued_lines() == 0; }, 20);
    EXPECT_TRUE(held_) << "the writer never took the first line";
  }
  ~StalledWriter() {
    close(pipe_.read_fd);
    pipe_.read_fd = -1;
  }

  static std::string Page(char c) { return std::string(4095, c) + "\n"; }
  void Write(const std::string& line,
             LogPriority priority = LogPriority::kInfo) {
    writer_->Write(line, priority);
  }
  LineWriter& writer() { return *writer_; }
  // Reads one page: the filler first, then the held line and so on.
  std::string ReadPage() {
    return pipe_.ReadUntil(
        [](const std::string& t) { return t.size() >= 4096; });
  }
  // Everything up to `lines` line feeds, each line summed up: a page as
  // "page X", a count line as "dropped N" (after its prefix, if any), any
  // other log line as its message, anything else as it stands.
  std::vector<std::string> Read(size_t lines) {
    const std::string out = pipe_.ReadUntil([&](const std::string& t) {
      return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= lines;
    });
    std::vector<std::string> got;
    const std::regex count(
        "([0-9]+) log lines? dropped \\(standard output "
        "stalled\\)");
    for (size_t start = 0; start < out.size();) {
      const size_t end = std::min(out.find('\n', start), out.size() - 1);
      std::string line = out.substr(start, end + 1 - start);
      start = end + 1;
      if (line.size() == 4096 &&
          line.find_first_not_of(line[0]) == line.size() - 1) {
        got.push_back(std::string("page ") + line[0]);
        continue;
      }
      std::string prefix;
      if (line.rfind("<", 0) == 0 && line.find('>') != std::string::npos) {
        prefix = line.substr(0, line.find('>') + 1);
        line.erase(0, prefix.size());
      }
      std::smatch m;
      const std::optional<std::string_view> msg = LogLineMessage(line);
      const std::string text(msg.value_or(line));
      if (msg && std::regex_match(text, m, count)) {
        got.push_back(prefix + "dropped " + m[1].str());
      } else {
        got.push_back(prefix + text.substr(0, text.find('\n')));
      }
    }
    return got;
  }
  bool held() const { return held_; }

 private:
  SmallPipe pipe_;
  std::optional<LineWriter> writer_;
  bool held_ = false;
};

// While the output is stalled and the queue is full, a line takes the room
// of less important ones (the latest of the least important first), never
// of one as important as itself, and the count line stands where the
// dropped lines were.
TEST(LineWriterTest, AFullQueueDropsTheLeastImportantLinesFirst) {
  constexpr LogPriority E = LogPriority::kErr, W = LogPriority::kWarning,
                        N = LogPriority::kNotice, I = LogPriority::kInfo;
  struct Line {
    const char* text;
    LogPriority priority;
  };
  struct Case {
    const char* name;
    size_t max_lines, max_bytes;
    std::vector<Line> lines;
    std::vector<std::string> want;  // after the held page
  } cases[] = {
      {"exactly max_lines are held",
       3,
       1000,
       {{"i1", I}, {"i2", I}, {"i3", I}},
       {"i1", "i2", "i3"}},
      {"equals: the later line goes",
       3,
       1000,
       {{"i1", I}, {"i2", I}, {"i3", I}, {"i4", I}, {"i5", I}},
       {"i1", "i2", "i3", "dropped 2"}},
      {"errors fill it: a later error goes",
       3,
       1000,
       {{"e1", E}, {"e2", E}, {"e3", E}, {"e4", E}},
       {"e1", "e2", "e3", "dropped 1"}},
      {"a route change takes the latest report's room",
       3,
       1000,
       {{"i1", I}, {"i2", I}, {"i3", I}, {"n1", N}, {"i4", I}},
       {"i1", "i2", "dropped 1", "n1", "dropped 1"}},
      {"info, then notice, then warning go",
       3,
       1000,
       {{"e1", E},
        {"n1", N},
        {"i1", I},
        {"w1", W},
        {"i2", I},
        {"e2", E},
        {"e3", E},
        {"e4", E}},
       // w1 takes i1's room, e2 n1's, e3 w1's.
       {"e1", "dropped 4", "e2", "e3", "dropped 1"}},
      {"counts stay in place",
       3,
       1000,
       {{"e1", E}, {"n1", N}, {"i1", I}, {"w1", W}, {"i2", I}, {"e2", E}},
       {"e1", "dropped 2", "w1", "dropped 1", "e2"}},
      {"a warning passes over notices for an info line",
       3,
       1000,
       {{"i1", I}, {"n1", N}, {"n2", N}, {"w1", W}},
       {"dropped 1", "n1", "n2", "w1"}},
      {"bytes: a long error takes the room of two short lines",
       3,
       10,
       {{"i1\n", I}, {"n1\n", N}, {"e1e1e1e1\n", E}},
       {"dropped 2", "e1e1e1e1"}},
      {"bytes: no room to be had, nothing else goes",
       3,
       10,
       {{"e1\n", E}, {"i1\n", I}, {"n1n1n1n1\n", N}},
       {"e1", "i1", "dropped 1"}},
      {"bytes: any line fits an empty queue",
       3,
       10,
       {{"i1\n", I}, {"e1e1e1e1e1e1\n", E}},
       {"dropped 1", "e1e1e1e1e1e1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledWriter w(c.max_lines, c.max_bytes);
    ASSERT_TRUE(w.held());
    for (const Line& l : c.lines) {
      std::string text = l.text;
      if (text.back() != '\n') text += '\n';
      w.Write(text, l.priority);
    }
    EXPECT_EQ(w.writer().queued_lines(),
              c.want.size() - std::count_if(c.want.begin(), c.want.end(),
                                            [](const std::string& s) {
                                              return s.rfind("dropped ", 0) ==
                                                     0;
                                            }));
    EXPECT_EQ(WithoutFiller(w.ReadPage()), "");
    std::vector<std::string> want = {"page H"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(w.Read(want.size()), want);
    EXPECT_TRUE(w.writer().Flush(std::chrono::seconds(10)));
  }
}

// After a stall the output takes a line, more wait in the queue, and a new
// line arrives: the count of the lines dropped meanwhile comes out before
// it, with the prefix the writer was given (the journal's error priority).
TEST(LineWriterTest, ALineThatArrivesWhileTheQueueDrainsBringsTheCount) {
  StalledWriter w(3, 1 << 20, "<3>");
  ASSERT_TRUE(w.held());
  w.Write(StalledWriter::Page('A'));
  w.Write("b\n");
  w.Write("c\n");
  w.Write("d\n");  // dropped, as are all that follow while it is full
  w.Write("e\n");
  EXPECT_EQ(w.writer().queued_lines(), 3u);
  // The filler out: the held page goes in, and the writer holds page A.
  EXPECT_EQ(WithoutFiller(w.ReadPage()), "");
  ASSERT_TRUE(PollUntil([&] { return w.writer().queued_lines() == 2; }, 20));
  w.Write("f\n");
  EXPECT_EQ(w.Read(6), (std::vector<std::string>{"page H", "page A", "b", "c",
                                                 "<3>dropped 2", "f"}));
  EXPECT_TRUE(w.writer().Flush(std::chrono::seconds(10)));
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
