// Shell quoting for names that come from outside the daemon (interface names
// are file names from the configuration directory; probe addresses come from
// a peer's listing). A text made only of ASCII letters, digits and
// "@%+=:,./_-" (and the empty text) is returned unchanged, so ordinary
// command lines stay byte-identical; anything else is wrapped in POSIX single
// quotes with each "'" written as '\''. Pure function.
//
// ShellQuoteWords is for an operator's setting that may hold several
// arguments ("lock 1400"): the text is cut into words at spaces, tabs and
// line feeds and each word is quoted as above, so the shell hands the
// command exactly those words and reads nothing else into them. Spaces and
// tabs between words stay as they are and a line feed becomes a space, so a
// text whose words are all safe comes back unchanged unless it holds a line
// feed (which would otherwise end the command). Pure function.
#ifndef LANEFOLD_HOST_QUOTE_H_
#define LANEFOLD_HOST_QUOTE_H_

#include <string>
#include <string_view>

namespace lanefold {

std::string ShellQuote(std::string_view text);

std::string ShellQuoteWords(std::string_view text);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_QUOTE_H_
