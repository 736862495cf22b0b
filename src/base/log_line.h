// The log line's layout, "[lanefold] YYYY-MM-DD HH:MM:SS message\n" in local
// time (an empty message leaves no space after the time), and its reader.
// Both sides live here so that what the daemon writes and what tests and
// tools read back cannot drift apart. Safe from any thread.
#ifndef LANEFOLD_BASE_LOG_LINE_H_
#define LANEFOLD_BASE_LOG_LINE_H_

#include <optional>
#include <string>
#include <string_view>

namespace lanefold {

// The whole line for `content`, stamped with the wall clock's current
// second; `content` stands unchanged as the message.
std::string FormatLogLine(std::string_view content);

// The message of a line that FormatLogLine made: the text after
// "[lanefold] YYYY-MM-DD HH:MM:SS " less the final line feed, empty for a
// line that is the prefix alone; nullopt for a
// text of any other layout. The reading side of the one line layout, for
// tests and tools that read the daemon's output. Pure function.
std::optional<std::string_view> LogLineMessage(std::string_view line);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_LOG_LINE_H_
