// UTF-8 validation for text the daemon passes on in formats that require
// UTF-8 (JSON, the Prometheus text format). Interface names are file names
// and may hold any bytes. Pure functions, safe from any thread.
#ifndef LANEFOLD_BASE_UTF8_H_
#define LANEFOLD_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace lanefold {

// Length (1 to 4) of the valid UTF-8 sequence at the front of `s`, 0 when
// `s` does not start with one (overlong forms and surrogates are invalid).
// `s` must not be empty.
size_t ValidUtf8(std::string_view s);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_UTF8_H_
