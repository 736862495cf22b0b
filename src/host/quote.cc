/*
 * Quotes text for a POSIX shell, leaving it bare when IsSafe accepts every byte. ShellQuoteWords
 * goes through its text in turns, copying a run of blanks and then passing one word to ShellQuote.
 */
#include "host/quote.h"

namespace lanefold {
namespace {

bool IsSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '_':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  bool safe = true;
  for (unsigned char c : text) {
    if (!IsSafe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellQuoteWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t blanks = text.find_first_not_of(" \t\n");
    for (char c : text.substr(0, blanks)) out += c == '\n' ? ' ' : c;
    // Only blanks were left, and substr with npos has already copied them all.
    if (blanks == std::string_view::npos) break;
    text.remove_prefix(blanks);
    const size_t end = text.find_first_of(" \t\n");
    out += ShellQuote(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return out;
}

}  // namespace lanefold
