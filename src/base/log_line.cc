/*
 * Builds a log line and takes one apart by matching the fixed prefix, the time's shape and the
 * final line feed; the message returned is a view into the caller's text, so it lives only as long
 * as that text.
 */
#include "base/log_line.h"

#include <time.h>

#include <cstdint>

#include "base/clock.h"

namespace lanefold {

std::string FormatLogLine(std::string_view content) {
  std::string line =
      "[lanefold] " + FormatLocalTime(static_cast<int64_t>(time(nullptr)));
  // The 2 covers the space before the message and the final line feed.
  line.reserve(line.size() + 2 + content.size());
  // An empty message leaves no trailing space.
  if (!content.empty()) {
    line += ' ';
    line.append(content);
  }
  line += '\n';
  return line;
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
    // Only the layout is checked, not the date: month 99 passes.
    if (kTimeShape[i] == '0' ? !digit : line[i] != kTimeShape[i])
      return std::nullopt;
  }
  line.remove_prefix(kTimeShape.size());
  line.remove_suffix(1);
  if (line.empty()) return line;
  // A lone space is refused because the writer adds one only before a non-empty message.
  if (line[0] != ' ' || line.size() == 1) return std::nullopt;
  line.remove_prefix(1);
  return line;
}

}  // namespace lanefold
