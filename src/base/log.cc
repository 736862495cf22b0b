#include "base/log.h"

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "base/stream.h"

namespace lanefold {
namespace {

// While standard output is stalled the daemon logs little (a route change
// at most every 15 s, state reports on request), so this holds minutes of
// lines in a few hundred kilobytes at most.
constexpr size_t kMaxQueuedLines = 512;
constexpr size_t kMaxQueuedBytes = 256 * 1024;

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
  Emit(FormatLogLine(content), &priority);
}

void WriteStream(int fd, std::string_view data) {
  if (fd != STDERR_FILENO) {
    // A command's own output, passed through as it comes: no line of ours,
    // so no priority.
    Emit(data, nullptr);
    return;
  }
  WriteStderr(data);
}

bool FlushLog(std::chrono::milliseconds timeout) {
  return StdoutWriter().Flush(timeout);
}

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  TestSink() = std::move(sink);
}

}  // namespace lanefold
