/*
 * Walks the name from the front, copying or escaping one character per step, with the UTF-8 check
 * deciding how many bytes a multi-byte step consumes.
 */
#include "base/log_name.h"

#include "base/utf8.h"

namespace lanefold {

std::string EscapeLogName(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  const auto escape = [&](std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      out += "\\x";
      // Unsigned, so bytes from 0x80 up cannot give a negative index.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  };
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name[0]);
    size_t n = 1;
    if (c < 0x20 || c == 0x7F) {
      escape(name.substr(0, 1));
    } else if (c < 0x80) {
      out += name[0];
    } else if ((n = ValidUtf8(name)) == 0) {
      // ValidUtf8 left n at 0, which would keep the loop from advancing.
      n = 1;
      escape(name.substr(0, 1));
    } else if (c == 0xC2 && static_cast<unsigned char>(name[1]) < 0xA0) {
      escape(name.substr(0, n));  // C1 control, U+0080..U+009F
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  return out;
}

}  // namespace lanefold
