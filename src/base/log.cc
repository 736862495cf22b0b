#include "base/log.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/parse.h"
#include "base/utf8.h"

namespace lanefold {
namespace {

// While standard output is stalled the daemon logs little (a route change
// at most every 15 s, state reports on request), so this holds minutes of
// lines in a few hundred kilobytes at most.
constexpr size_t kMaxQueuedLines = 512;
constexpr size_t kMaxQueuedBytes = 256 * 1024;

std::mutex& ErrorMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& TestSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Decided once, at the first line: standard output is the journal for the
// whole run (the daemon reopens closed standard descriptors before it logs).
bool StdoutIsJournal() {
  static const bool journal =
      IsJournalStream(STDOUT_FILENO, getenv("JOURNAL_STREAM"));
  return journal;
}

// Never destroyed: its thread may still be blocked in a write when the
// process exits, so the queue and its lock must outlive every destructor.
LineWriter& StdoutWriter() {
  static LineWriter* writer = new LineWriter(
      STDOUT_FILENO, kMaxQueuedLines, kMaxQueuedBytes,
      StdoutIsJournal() ? JournalPriorityPrefix(LogPriority::kErr) : "");
  return *writer;
}

// Writes all of `data`. A non-blocking descriptor that takes part of it is
// waited for until it takes the rest, so a line is never cut and the next
// one never glued on. Gives up only when the descriptor fails.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // dropped
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      // Out of memory for the poll: wait a little and try the write again.
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if ((p.revents & POLLNVAL) != 0) return;
  }
}

std::string FullLine(std::string_view content) {
  std::string line =
      "[lanefold] " + FormatLocalTime(static_cast<int64_t>(time(nullptr)));
  line.reserve(line.size() + 2 + content.size());
  // An empty message leaves no trailing space.
  if (!content.empty()) {
    line += ' ';
    line.append(content);
  }
  line += '\n';
  return line;
}

// The whole line that reports `count` dropped lines, in their place.
std::string DroppedLine(const std::string& prefix, size_t count) {
  return prefix + FullLine(DroppedLinesMessage(count));
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  // "<device>:<inode>", both decimal, nothing else.
  const std::string_view value(journal_stream);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<uint64_t> dev = ParseUint64(value.substr(0, colon));
  const std::optional<uint64_t> ino = ParseUint64(value.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == *dev &&
         static_cast<uint64_t>(st.st_ino) == *ino;
}

std::string JournalPriorityPrefix(LogPriority priority) {
  // snprintf rather than string concatenation: GCC 12 at -O3 warns falsely
  // (-Wrestrict) about "<" + std::to_string(...).
  char buf[8];
  snprintf(buf, sizeof buf, "<%d>", static_cast<int>(priority));
  return buf;
}

std::optional<std::string_view> LogLineMessage(std::string_view line) {
  constexpr std::string_view kName = "[lanefold] ";
  // The time as FormatLocalTime writes it: "YYYY-MM-DD HH:MM:SS".
  constexpr std::string_view kTimeShape = "0000-00-00 00:00:00";
  if (line.substr(0, kName.size()) != kName) return std::nullopt;
  line.remove_prefix(kName.size());
  if (line.size() < kTimeShape.size() + 1 || line.back() != '\n')
    return std::nullopt;
  for (size_t i = 0; i < kTimeShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kTimeShape[i] == '0' ? !digit : line[i] != kTimeShape[i])
      return std::nullopt;
  }
  line.remove_prefix(kTimeShape.size());
  line.remove_suffix(1);
  if (line.empty()) return line;
  if (line[0] != ' ' || line.size() == 1) return std::nullopt;
  line.remove_prefix(1);
  return line;
}

std::string DroppedLinesMessage(size_t count) {
  return std::to_string(count) +
         (count == 1 ? " log line dropped" : " log lines dropped") +
         " (standard output stalled)";
}

std::string EscapeLogName(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  const auto escape = [&](std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  };
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name[0]);
    size_t n = 1;
    if (c < 0x20 || c == 0x7F) {
      escape(name.substr(0, 1));
    } else if (c < 0x80) {
      out += name[0];
    } else if ((n = ValidUtf8(name)) == 0) {
      n = 1;
      escape(name.substr(0, 1));
    } else if (c == 0xC2 && static_cast<unsigned char>(name[1]) < 0xA0) {
      escape(name.substr(0, n));  // C1 control, U+0080..U+009F
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  return out;
}

LineWriter::LineWriter(int fd, size_t max_lines, size_t max_bytes,
                       std::string dropped_prefix)
    : fd_(fd),
      max_lines_(max_lines),
      max_bytes_(max_bytes),
      dropped_prefix_(std::move(dropped_prefix)) {
  // The writer must never take a signal that another thread waits for, nor
  // die of one: it starts with every signal blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { Run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No thread: lines are written in place, as they come.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::Fits(size_t lines, size_t bytes, size_t size) const {
  return lines < max_lines_ && (lines == 0 || bytes + size <= max_bytes_);
}

bool LineWriter::MakeRoom(size_t size, LogPriority priority) {
  if (Fits(queue_.size(), queued_bytes_, size)) return true;
  // The lines that would go, in the order they would go: the least
  // important first (the largest syslog number), the latest first among
  // equals. At most a few hundred lines, and only while the output stalls.
  std::vector<size_t> victims;
  size_t lines = queue_.size();
  size_t bytes = queued_bytes_;
  for (int p = static_cast<int>(LogPriority::kInfo);
       p > static_cast<int>(priority) && !Fits(lines, bytes, size); --p) {
    for (size_t i = queue_.size(); i-- > 0 && !Fits(lines, bytes, size);) {
      if (static_cast<int>(queue_[i].priority) != p) continue;
      victims.push_back(i);
      --lines;
      bytes -= queue_[i].text.size();
    }
  }
  if (!Fits(lines, bytes, size)) return false;
  // From the back, so each index still names its line; a dropped line's
  // count passes to the line after it, or to the pending count at the end.
  std::sort(victims.begin(), victims.end(), std::greater<size_t>());
  for (size_t i : victims) {
    const size_t count = queue_[i].dropped_before + 1;
    if (i + 1 < queue_.size()) {
      queue_[i + 1].dropped_before += count;
    } else {
      dropped_ += count;
    }
    queued_bytes_ -= queue_[i].text.size();
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return true;
}

void LineWriter::Write(std::string_view line, LogPriority priority) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!threaded_) {
    WriteAll(fd_, line);
    return;
  }
  if (!MakeRoom(line.size(), priority)) {
    ++dropped_;
    return;
  }
  // The count goes where the dropped lines would have been.
  queue_.push_back(Queued{std::string(line), priority, dropped_});
  queued_bytes_ += line.size();
  dropped_ = 0;
  lock.unlock();
  work_.notify_one();
}

bool LineWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [this] {
    return queue_.empty() && dropped_ == 0 && !writing_;
  });
}

size_t LineWriter::queued_lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void LineWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_.wait(lock,
               [this] { return stop_ || !queue_.empty() || dropped_ > 0; });
    std::string line;
    if (!queue_.empty()) {
      Queued& next = queue_.front();
      if (next.dropped_before > 0) {
        line = DroppedLine(dropped_prefix_, next.dropped_before);
      }
      line += next.text;
      queued_bytes_ -= next.text.size();
      queue_.pop_front();
    } else if (dropped_ > 0) {
      // Everything queued is out and no line has come since the drop.
      line = DroppedLine(dropped_prefix_, dropped_);
      dropped_ = 0;
    } else {
      return;  // stopping, and everything is written
    }
    writing_ = true;
    lock.unlock();
    WriteAll(fd_, line);
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

namespace {

// To the test sink when one is set, else to standard output's queue, with
// the journal's "<N>" in front when `priority` is given and the output is
// the journal.
void Emit(std::string_view data, const LogPriority* priority) {
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (TestSink()) {
      TestSink()(data);
      return;
    }
  }
  // A command's own output counts as the least important when the queue
  // is full.
  const LogPriority rank = priority != nullptr ? *priority : LogPriority::kInfo;
  if (priority != nullptr && StdoutIsJournal()) {
    StdoutWriter().Write(JournalPriorityPrefix(*priority).append(data), rank);
  } else {
    StdoutWriter().Write(data, rank);
  }
}

}  // namespace

void writeLog(std::string_view content, LogPriority priority) {
  Emit(FullLine(content), &priority);
}

void WriteStream(int fd, std::string_view data) {
  if (fd != STDERR_FILENO) {
    // A command's own output, passed through as it comes: no line of ours,
    // so no priority.
    Emit(data, nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(ErrorMutex());
  WriteAll(fd, data);
}

bool FlushLog(std::chrono::milliseconds timeout) {
  return StdoutWriter().Flush(timeout);
}

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  TestSink() = std::move(sink);
}

}  // namespace lanefold
