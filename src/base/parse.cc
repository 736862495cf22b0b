#include "base/parse.h"

#include <limits>

namespace lanefold {
namespace {

// The digits of `text` as a magnitude of at most `limit`.
std::optional<uint64_t> Magnitude(std::string_view text, uint64_t limit) {
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return magnitude;
}

}  // namespace

std::optional<uint64_t> ParseUint64(std::string_view text) {
  return Magnitude(text, std::numeric_limits<uint64_t>::max());
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The magnitude is accumulated as unsigned so INT64_MIN parses without
  // overflow.
  constexpr uint64_t kLimitPositive =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const std::optional<uint64_t> magnitude =
      Magnitude(text, negative ? kLimitPositive + 1 : kLimitPositive);
  if (!magnitude) return std::nullopt;
  // Two's complement negation in unsigned arithmetic, then a value-preserving
  // conversion back (well defined since C++20).
  return static_cast<int64_t>(negative ? 0 - *magnitude : *magnitude);
}

}  // namespace lanefold
