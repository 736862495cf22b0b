// Integer parsing for texts that come from outside (a command's output, the
// service manager's variables): the whole text or nothing, no white space,
// no base prefix, no locale. Pure functions, safe from any thread.
#ifndef LANEFOLD_BASE_PARSE_H_
#define LANEFOLD_BASE_PARSE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace lanefold {

// Whole text of decimal digits within uint64; nothing else.
std::optional<uint64_t> ParseUint64(std::string_view text);

// Whole text "[+-]digits" within int64; nothing else.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_PARSE_H_
