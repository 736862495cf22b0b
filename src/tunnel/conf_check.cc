/*
 * Scans tunnel configuration files for ones whose peers route the given subnet while the interface
 * section does not turn wg-quick's own routes off. TableOffWarnings reads the files one by one,
 * NeedsTableOff judges the text of each, and TableOffWarning words the result. Nothing is carried
 * from one file to the next.
 */
#include "tunnel/conf_check.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/log_name.h"

namespace lanefold {
namespace {

// Returns a view into `s`, not a copy. Stripping "\r" lets files with CR LF line ends parse like
// others.
std::string_view Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(" \t\r");
  return s.substr(start, end - start + 1);
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Whether `outer` holds every address of `inner`.
bool Covers(const IpPrefix& outer, const IpPrefix& inner) {
  if (outer.addr.v6 != inner.addr.v6 || outer.len > inner.len) return false;
  for (int bit = 0; bit < outer.len; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((outer.addr.bytes[bit / 8] & mask) !=
        (inner.addr.bytes[bit / 8] & mask))
      return false;
  }
  return true;
}

}  // namespace

// Reads to the end before deciding, since the Table line may stand before or after the peers that
// cover the subnet.
bool NeedsTableOff(std::string_view text, const IpPrefix& subnet) {
  std::string_view section;
  bool covered = false;
  bool table_off = false;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view()
                                         : text.substr(eol + 1);
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (SameWord(section, "[Interface]") && SameWord(key, "Table")) {
      // The last Table line wins: "off" followed by "auto" counts as not off.
      table_off = SameWord(value, "off");
    } else if (SameWord(section, "[Peer]") && SameWord(key, "AllowedIPs")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::optional<IpPrefix> p =
            ParseRoutePrefix(Trim(rest.substr(0, comma)));
        // One covering entry is enough, and later ones cannot undo it. An entry that does not
        // parse counts as not covering.
        covered |= p && Covers(*p, subnet);
        rest = comma == std::string_view::npos ? std::string_view()
                                               : rest.substr(comma + 1);
      }
    }
  }
  return covered && !table_off;
}

std::string TableOffWarning(std::string_view path, const IpPrefix& subnet) {
  return "tunnel file " + EscapeLogName(path) +
         ": its peers' AllowedIPs cover " + PrefixText(subnet) +
         " and it has no Table = off: wg-quick adds a route of its own for "
         "the subnet, and a second such tunnel fails to come up (RTNETLINK "
         "answers: File exists); add the line Table = off to its [Interface] "
         "section";
}

std::vector<std::string> TableOffWarnings(const std::string& dir,
                                          const std::vector<std::string>& names,
                                          const IpPrefix& subnet) {
  std::vector<std::string> warnings;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name + ".conf";
    std::ifstream in(path, std::ios::binary);
    // A name without a readable file is passed over and gives no warning.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    if (NeedsTableOff(text.str(), subnet))
      warnings.push_back(TableOffWarning(path, subnet));
  }
  return warnings;
}

}  // namespace lanefold
