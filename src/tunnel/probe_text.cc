/*
 * Builds the shell command lines that query a tunnel and turns their output into values, keeping
 * no state between calls. A ping's output passes through OutputText and ParseMilliseconds, and the
 * summed times through MeanMicroseconds. ProbeTarget reduces a multi-line probe address to the one
 * line that ProbeRefusal judges.
 */
#include "tunnel/probe_text.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "host/ip_address.h"
#include "host/quote.h"
#include "tunnel/policy.h"

namespace lanefold {

std::string LinkCheckCommand(std::string_view ifc) {
  return "ip link show " + ShellQuote(ifc) + " up >/dev/null 2>&1";
}

// The unquoted substitution splits the listing into words, so peer keys enter the loop too and
// drop out for not ending in /32. The empty echo keeps the exit status zero when the last word is
// no match; GetProbe discards a failed command's output.
std::string AllowedIpsCommand(std::string_view ifc) {
  return "for ip in $(wg show " + ShellQuote(ifc) +
         " allowed-ips 2> /dev/null); do [[ \"$ip\" == */32 ]] && echo "
         "${ip%/32} || echo -n ''; done";
}

// When wg fails, the line "_ 0" leaves awk a 0 to print, which getHandshakeAge reads as no
// handshake.
std::string HandshakeCommand(std::string_view ifc) {
  return "{ wg show " + ShellQuote(ifc) +
         " latest-handshakes 2>/dev/null || echo '_ 0'; } | awk '{print $2}'";
}

// "time=12.3 ms" comes out as 12.3; an unanswered ping leaves no digits, so ParseMilliseconds
// rejects it.
std::string PingCommand(std::string_view ifc, std::string_view dst) {
  return "{ ping -n -I " + ShellQuote(ifc) + " -c1 -W " +
         std::to_string(pingTimeout) + " " + ShellQuote(dst) +
         " 2> /dev/null || echo ''; } | sed -n "
         "'s/.*time=\\([0-9.]\\+\\) ms.*/\\1/p'";
}

std::string_view OutputText(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return out;
}

// The character check keeps out forms strtod accepts, such as signs, exponents and "nan". "5." and
// ".5" pass, a lone "." does not.
std::optional<double> ParseMilliseconds(std::string_view text) {
  int digits = 0;
  int points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      if (++points > 1) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  // strtod on the validated text gives the nearest double, infinity on
  // overflow and the nearest tiny value on underflow.
  std::string copy(text);
  errno = 0;
  return strtod(copy.c_str(), nullptr);
}

int64_t MeanMicroseconds(double sum, int count, double unit_us) {
  double q = sum * unit_us / count;
  // The range checks must precede the cast, which is undefined for NaN or values outside int64.
  if (std::isnan(q)) return std::numeric_limits<int64_t>::max();
  // 2^63 is exactly representable; anything at or above it saturates.
  if (q >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (q < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(q);
}

int64_t HandshakeAge(int64_t now, int64_t timestamp) {
  return static_cast<int64_t>(static_cast<uint64_t>(now) -
                              static_cast<uint64_t>(timestamp));
}

std::string_view ProbeTarget(std::string_view probe) {
  // Taken before the loop consumes probe.
  std::string_view first = probe.substr(0, probe.find('\n'));
  std::string_view best;
  std::optional<IpAddress> best_ip;
  while (true) {
    const size_t nl = probe.find('\n');
    const std::string_view line = probe.substr(0, nl);
    std::optional<IpAddress> ip = ParseIpAddress(line);
    // Network byte order: the four bytes compare as the number does.
    if (ip && !ip->v6 && (!best_ip || ip->bytes < best_ip->bytes)) {
      best_ip = ip;
      best = line;
    }
    if (nl == std::string_view::npos) break;
    probe.remove_prefix(nl + 1);
  }
  return best_ip ? best : first;
}

std::string ProbeRefusal(const IpAddress& target, LocalAddresses* local) {
  const auto& b = target.bytes;
  const bool zero = std::all_of(
      b.begin(), b.begin() + static_cast<std::ptrdiff_t>(AddressSize(target)),
      [](uint8_t x) { return x == 0; });
  // The byte tests run first, so local is asked only when none matches. The mask 0xf0 makes 224 to
  // 239 multicast.
  std::string_view why;
  if (zero) {
    why = "the unspecified address";
  } else if (target.v6 ? target == *ParseIpAddress("::1") : b[0] == 127) {
    why = "a loopback address";
  } else if (target.v6 ? b[0] == 0xff : (b[0] & 0xf0) == 0xe0) {
    why = "a multicast address";
  } else if (local != nullptr && local->IsLocal(target).value_or(false)) {
    why = "an address of this host";
  } else {
    return "";
  }
  return AddressText(target) + " is " + std::string(why);
}

std::string ProbeRefusal(std::string_view target, LocalAddresses* local) {
  const std::optional<IpAddress> ip = ParseIpAddress(target);
  return ip ? ProbeRefusal(*ip, local) : "";
}

}  // namespace lanefold
