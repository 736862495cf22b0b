// File-name pattern matching over the file system, for tunnel discovery.
// Semantics the discovery depends on: "*" matches any run of non-"/" bytes,
// "?" one character, "[...]" a class, "\" escapes; a leading "." is not
// special. Each directory is read whole and its entry names sorted in byte
// order before they are tested, so matches come in ascending byte order per
// directory. Pattern characters in directory components expand too, and the
// matched directories are searched one after another in their own order.
// A directory that is missing or unreadable gives no matches and no error; a
// malformed pattern (an unclosed "[", a trailing "\") is an error.
// Pure functions of the file system; safe from any thread.
#ifndef LANEFOLD_TUNNEL_GLOB_H_
#define LANEFOLD_TUNNEL_GLOB_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lanefold {

// Whether `pattern` is well formed.
bool ValidPattern(std::string_view pattern);

// Matches one path component. `pattern` must be well formed.
bool MatchComponent(std::string_view pattern, std::string_view name);

// Expands `pattern` into the paths that exist. On error `matches` is empty.
Error Glob(const std::string& pattern, std::vector<std::string>* matches);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_GLOB_H_
