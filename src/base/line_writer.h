// A bounded queue of whole lines and a thread of its own that writes them,
// so no caller ever waits on the output: a stuck reader (a full pipe) cannot
// hold back a route change or a stop. While the output flows each line is
// written as soon as it comes. While it is stalled, lines queue up to a
// bound; when the queue is full the least important lines go first (info,
// then notice, then warning, then error). Dropped lines are counted, and the
// count is written as one line ("N log lines dropped (standard output
// stalled)") in their place once the output takes lines again.
//
// Safe from any thread. The writer thread runs with every signal blocked.
#ifndef LANEFOLD_BASE_LINE_WRITER_H_
#define LANEFOLD_BASE_LINE_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/journal.h"

namespace lanefold {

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

}  // namespace lanefold

#endif  // LANEFOLD_BASE_LINE_WRITER_H_
