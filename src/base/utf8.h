// UTF-8 decoding for texts that come from outside (file names, so any
// bytes), shared by the writers that must escape them or pass them on in
// formats that require UTF-8 (JSON strings, log lines, the Prometheus text
// format) and by the pattern matcher, which matches characters, not bytes.
// One set of rules for all: a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF is not
// valid. Pure functions, safe from any thread.
#ifndef LANEFOLD_BASE_UTF8_H_
#define LANEFOLD_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lanefold {

// Length of the valid UTF-8 sequence at the front of `s` (1 for ASCII), 0
// when it is not valid UTF-8. `s` must not be empty.
size_t ValidUtf8(std::string_view s);

// The character at the front of `s` and its length in bytes; an invalid
// sequence decodes as U+FFFD of length 1, so each of its bytes counts as a
// character of its own. `s` must not be empty.
size_t DecodeUtf8(std::string_view s, uint32_t* rune);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_UTF8_H_
