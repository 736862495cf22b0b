// Journal detection and log priorities. When standard output is the
// journal (JOURNAL_STREAM names it), each log line starts with "<N>", its
// syslog priority, which journald takes and strips, so the message text
// stays the same. On any other output the bytes are exactly the line.
//
// Pure functions apart from IsJournalStream's fstat; safe from any thread.
#ifndef LANEFOLD_BASE_JOURNAL_H_
#define LANEFOLD_BASE_JOURNAL_H_

#include <string>

namespace lanefold {

// How much a line matters, as a syslog priority (the numbers of
// sd-daemon.h). Only the journal sees it; a full log queue also drops the
// least important lines first.
enum class LogPriority { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Whether `fd` is the stream that `journal_stream` (the value of
// JOURNAL_STREAM, "<device>:<inode>" in decimal) names; false for a null or
// malformed value.
bool IsJournalStream(int fd, const char* journal_stream);

// "<N>" for `priority`.
std::string JournalPriorityPrefix(LogPriority priority);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_JOURNAL_H_
