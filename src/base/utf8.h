// UTF-8 validation for texts that come from outside (file names, so any
// bytes), shared by the writers that must escape them or pass them on in
// formats that require UTF-8: JSON strings, log lines, the Prometheus text
// format. Pure functions, safe from any thread.
#ifndef LANEFOLD_BASE_UTF8_H_
#define LANEFOLD_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace lanefold {

// Length of the valid UTF-8 sequence at the front of `s` (1 for ASCII), 0
// when it is not valid UTF-8: a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
// `s` must not be empty.
size_t ValidUtf8(std::string_view s);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_UTF8_H_
