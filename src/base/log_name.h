// Names made safe for a log line. Pure function, safe from any thread.
#ifndef LANEFOLD_BASE_LOG_NAME_H_
#define LANEFOLD_BASE_LOG_NAME_H_

#include <string>
#include <string_view>

namespace lanefold {

// A name (a file name, so any bytes) made safe for a log line: control
// characters (C0, DEL, C1) and bytes that are not part of valid UTF-8 become
// "\xNN" (two lower-case hex digits per byte); printable ASCII, including
// the backslash, and valid UTF-8 text stay as they are. The result holds no
// line feed, carriage return or escape character, so a name can never start
// a line of its own or drive a terminal.
std::string EscapeLogName(std::string_view name);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_LOG_NAME_H_
