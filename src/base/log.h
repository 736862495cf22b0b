// Log lines. Every line the daemon writes goes to standard output as
// "[lanefold] YYYY-MM-DD HH:MM:SS message\n" in local time (an empty message
// leaves no space after the time). Each line is
// formatted whole in memory and handed to the output in one write where the
// output allows it (a non-blocking output that takes only part of a line gets
// the rest before anything else), so lines of the main thread and the worker
// never mix.
//
// Lines pass through a bounded queue to a writer thread of its own, so no
// caller ever waits on the output: a stuck reader of standard output (a full
// pipe) cannot hold back a route change or a stop. While the output flows
// each line is written as soon as it is logged. While it is stalled, lines
// queue up to a bound (512 lines, 256 KiB); when it is full the least
// important lines go first (info, then notice, then warning, then error), so
// a route change or an error is never dropped while a state report could go
// instead. Dropped lines are counted, and the count is written as one line
// ("N log lines dropped (standard output stalled)", at error priority) in
// their place once the output takes lines again. A failed write is ignored.
//
// Safe from any thread. The writer thread starts with the first line and
// runs with every signal blocked.
#ifndef LANEFOLD_BASE_LOG_H_
#define LANEFOLD_BASE_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace lanefold {

// How much a line matters, as a syslog priority (the numbers of
// sd-daemon.h). Only the journal sees it: when standard output is the
// journal (JOURNAL_STREAM names it), each line starts with "<N>", which
// journald takes as the line's priority and strips, so the message text
// stays the same. On any other output the bytes are exactly the line.
enum class LogPriority { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Writes one log line with `content` unchanged as its message.
void writeLog(std::string_view content,
              LogPriority priority = LogPriority::kInfo);

// The message of a line that writeLog wrote: the text after
// "[lanefold] YYYY-MM-DD HH:MM:SS " less the final line feed, empty for a
// line that is the prefix alone; nullopt for a
// text of any other layout. The reading side of the one line layout, for
// tests and tools that read the daemon's output. Pure function.
std::optional<std::string_view> LogLineMessage(std::string_view line);

// Whether `fd` is the stream that `journal_stream` (the value of
// JOURNAL_STREAM, "<device>:<inode>" in decimal) names; false for a null or
// malformed value.
bool IsJournalStream(int fd, const char* journal_stream);

// "<N>" for `priority`.
std::string JournalPriorityPrefix(LogPriority priority);

// Writes raw bytes (a command's output being passed through) to standard
// output or standard error without splitting a log line: standard output
// through the log's queue, standard error under a lock of its own. Its one
// user is the command runner's pass-through mode.
void WriteStream(int fd, std::string_view data);

// Waits until every line logged so far has been written, or `timeout` has
// passed. Returns whether everything was written.
bool FlushLog(std::chrono::milliseconds timeout);

// A name (a file name, so any bytes) made safe for a log line: control
// characters (C0, DEL, C1) and bytes that are not part of valid UTF-8 become
// "\xNN" (two lower-case hex digits per byte); printable ASCII, including
// the backslash, and valid UTF-8 text stay as they are. The result holds no
// line feed, carriage return or escape character, so a name can never start
// a line of its own or drive a terminal. Pure function.
std::string EscapeLogName(std::string_view name);

// The text of the line that reports `count` dropped lines, without prefix.
std::string DroppedLinesMessage(size_t count);

// A bounded queue of whole lines and a thread that writes them, one after
// another, to `fd`. Write() never waits on the output. The queue holds at
// most `max_lines` lines and `max_bytes` bytes (a single line of any size is
// taken into an empty queue). A line that does not fit takes the room of
// queued lines less important than itself, the least important first and,
// among equals, the latest first; when even that leaves no room, it is
// dropped itself, so among lines of equal priority the earlier ones stay.
// Each line that goes is counted, and a count line stands where the dropped
// lines were: before the next line kept after them, or on its own once the
// queue has run empty. The line being written is out of the queue and never
// dropped. Safe from any thread. The destructor waits until the queue has
// been written out.
class LineWriter {
 public:
  // `dropped_prefix` leads the count line (the journal's priority).
  LineWriter(int fd, size_t max_lines, size_t max_bytes,
             std::string dropped_prefix = "");
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view line, LogPriority priority = LogPriority::kInfo);
  bool Flush(std::chrono::milliseconds timeout);

  // Lines waiting in the queue, not counting one being written.
  size_t queued_lines();

 private:
  struct Queued {
    std::string text;
    LogPriority priority;
    // Lines dropped between the line before this one and this one.
    size_t dropped_before;
  };

  // Makes room for a line of `size` bytes and `priority` by dropping less
  // important queued lines; false, with nothing dropped, when it cannot.
  bool MakeRoom(size_t size, LogPriority priority);
  bool Fits(size_t lines, size_t bytes, size_t size) const;

  void Run();

  const int fd_;
  const size_t max_lines_;
  const size_t max_bytes_;
  const std::string dropped_prefix_;
  std::mutex mu_;
  std::condition_variable work_;  // a line, a count or the stop to act on
  std::condition_variable idle_;  // the writer has written something
  std::deque<Queued> queue_;
  size_t queued_bytes_ = 0;
  // Lines dropped after the last queued line (or, with the queue empty,
  // after the last line written).
  size_t dropped_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  // Without a thread (it could not be started) lines are written in place.
  bool threaded_ = false;
  std::thread thread_;
};

// Tests only: while set, lines go to `sink` instead of standard output, at
// once and on the caller's thread. Pass nullptr to restore standard output.
void SetLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_LOG_H_
