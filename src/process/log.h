// Log lines. Every line the daemon writes goes to standard output as
// "[lanefold] YYYY-MM-DD HH:MM:SS message\n" in local time. Each line is
// formatted whole in memory and handed to the output in one write under one
// process-wide lock, so lines of the main thread and the worker never mix and
// nothing is held back across lines. A failed write is ignored.
// Safe from any thread.
#ifndef LANEFOLD_PROCESS_LOG_H_
#define LANEFOLD_PROCESS_LOG_H_

#include <functional>
#include <string>
#include <string_view>

namespace lanefold {

// "[lanefold] " followed by the current local time.
std::string LogPrefix();

// Writes one log line with `content` unchanged as its message.
void writeLog(std::string_view content);

// Writes `line` exactly as given (it must carry its own line feed), under the
// same lock as writeLog. For lines that share the prefix but not the layout.
void WriteRawLine(std::string_view line);

// Writes raw bytes (a command's output being passed through) to standard
// output or standard error, under that stream's lock so they never split a
// log line.
void WriteStream(int fd, std::string_view data);

// Tests only: while set, lines go to `sink` instead of standard output.
// Pass nullptr to restore standard output.
void SetLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace lanefold

#endif  // LANEFOLD_PROCESS_LOG_H_
