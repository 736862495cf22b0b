// Log lines. Every line the daemon writes goes to standard output as
// "[lanefold] YYYY-MM-DD HH:MM:SS message\n" in local time (base/log_line.h).
// Each line is formatted whole in memory and handed to the output in one
// write where the output allows it (a non-blocking output that takes only
// part of a line gets the rest before anything else), so lines of the main
// thread and the worker never mix.
//
// Lines pass through a bounded queue to a writer thread of its own
// (base/line_writer.h), so no caller ever waits on the output. For standard
// output the bound is 512 lines and 256 KiB; when it is full the least
// important lines go first, so a route change or an error is never dropped
// while a state report could go instead. The count of dropped lines is
// written at error priority. A failed write is ignored. When standard output
// is the journal each line carries its priority (base/journal.h).
//
// This header is the one callers include: it brings the line's layout, the
// escaping of names (base/log_name.h), the priorities and the queue with it.
//
// Safe from any thread. The writer thread starts with the first line and
// runs with every signal blocked.
#ifndef LANEFOLD_BASE_LOG_H_
#define LANEFOLD_BASE_LOG_H_

#include <chrono>
#include <functional>
#include <string_view>

#include "base/journal.h"
#include "base/line_writer.h"
#include "base/log_line.h"
#include "base/log_name.h"

namespace lanefold {

// Writes one log line with `content` unchanged as its message.
void writeLog(std::string_view content,
              LogPriority priority = LogPriority::kInfo);

// Writes raw bytes (a command's output being passed through) to standard
// output or standard error without splitting a log line: standard output
// through the log's queue, standard error under a lock of its own
// (base/stream.h). Its one user is the command runner's pass-through mode.
void WriteStream(int fd, std::string_view data);

// Waits until every line logged so far has been written, or `timeout` has
// passed. Returns whether everything was written.
bool FlushLog(std::chrono::milliseconds timeout);

// Tests only: while set, lines go to `sink` instead of standard output, at
// once and on the caller's thread. Pass nullptr to restore standard output.
void SetLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_LOG_H_
