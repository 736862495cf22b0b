/*
 * Formats log lines and writes them to standard output, and passes raw bytes through to a
 * descriptor. writeLog builds the line and hands it to WriteRawLine, which gives it to the test
 * sink if one is set and otherwise to WriteAll. WriteStream goes straight to WriteAll, so the sink
 * doesn't see its bytes.
 */
#include "process/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "base/clock.h"

namespace lanefold {
namespace {

std::mutex& OutputMutex() {
  // Built on first use, so a line logged during another file's static initialisation still finds
  // its mutex.
  static std::mutex mu;
  return mu;
}

std::mutex& ErrorMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& TestSink() {
  // Read and replaced only under OutputMutex.
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A log line that cannot be written is dropped.
    }
    // write() may take only part of the data; the loop sends the rest while the caller still holds
    // the lock.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogPrefix() {
  return "[lanefold] " + FormatLocalTime(static_cast<int64_t>(time(nullptr)));
}

void writeLog(std::string_view content) {
  std::string line = LogPrefix();
  line.reserve(line.size() + 2 + content.size());
  line += ' ';
  line.append(content);
  line += '\n';
  WriteRawLine(line);
}

void WriteRawLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  if (TestSink()) {
    // The sink runs with the non-recursive lock held, so it must not log itself.
    TestSink()(line);
    return;
  }
  WriteAll(STDOUT_FILENO, line);
}

void WriteStream(int fd, std::string_view data) {
  std::lock_guard<std::mutex> lock(fd == STDERR_FILENO ? ErrorMutex()
                                                       : OutputMutex());
  WriteAll(fd, data);
}

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  TestSink() = std::move(sink);
}

}  // namespace lanefold
