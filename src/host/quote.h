// Shell quoting for names that come from outside the daemon (interface names
// are file names from the configuration directory; probe addresses come from
// a peer's listing). A text made only of ASCII letters, digits and
// "@%+=:,./_-" (and the empty text) is returned unchanged, so ordinary
// command lines stay byte-identical; anything else is wrapped in POSIX single
// quotes with each "'" written as '\''. Pure function.
#ifndef LANEFOLD_HOST_QUOTE_H_
#define LANEFOLD_HOST_QUOTE_H_

#include <string>
#include <string_view>

namespace lanefold {

std::string ShellQuote(std::string_view text);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_QUOTE_H_
