/*
 * Validates the sequence at the front by its lead byte, then its continuation bytes; the decoder
 * relies on the length found and does no bounds checks of its own.
 */
#include "base/utf8.h"

namespace lanefold {

size_t ValidUtf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) {
    return i < s.size() && (b(i) & 0xC0) == 0x80;
  };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only encode values below 0x80, so they fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // F4 90 would start at U+110000, past the last code point.
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

size_t DecodeUtf8(std::string_view s, uint32_t* rune) {
  const size_t len = ValidUtf8(s);
  if (len == 0) {
    *rune = 0xFFFD;
    return 1;
  }
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For C3 A9 the mask leaves 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
  uint32_t r = static_cast<unsigned char>(s[0]) & kLeadMask[len];
  for (size_t i = 1; i < len; ++i)
    r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *rune = r;
  return len;
}

}  // namespace lanefold
