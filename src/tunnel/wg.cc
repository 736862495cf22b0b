#include "tunnel/wg.h"

#include <errno.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "host/env.h"
#include "host/quote.h"
#include "process/log.h"
#include "tunnel/glob.h"

namespace lanefold {

std::string InterfacesPattern() {
  return GetEnvOrDefault(kEnvEtcDir, kDefaultEtcDir) + "/*.*.conf";
}

std::vector<std::string> ListWgInterfaces() {
  std::vector<std::string> paths;
  std::vector<std::string> names;
  if (Glob(InterfacesPattern(), &paths).failed()) return names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    std::string name =
        slash == std::string::npos ? path : path.substr(slash + 1);
    constexpr std::string_view kSuffix = ".conf";
    if (name.size() >= kSuffix.size() &&
        std::string_view(name).substr(name.size() - kSuffix.size()) ==
            kSuffix) {
      name.resize(name.size() - kSuffix.size());
    }
    names.push_back(std::move(name));
  }
  return names;
}

Error initInterfaces(CommandRunner& runner) {
  const std::string script =
      GetEnvOrDefault(kEnvQuickReloadPath, kDefaultQuickReloadPath);
  bool any_failed = false;
  for (const std::string& ifc : ListWgInterfaces()) {
    // The script path is the operator's own setting and goes in verbatim;
    // the tunnel name comes from a file name and is quoted.
    std::string command = "echo " + script + " " + ShellQuote(ifc);
    CommandResult r = runner.Run(command, false);
    if (r.err.failed()) {
      writeLog("ERR " + r.err.text() + ": " + r.errout, LogPriority::kErr);
      any_failed = true;
    }
  }
  if (any_failed) return Error::New("Some errors during wg interfaces init.");
  return Error::None();
}

std::string LinkCheckCommand(std::string_view ifc) {
  return "ip link show " + ShellQuote(ifc) + " up >/dev/null 2>&1";
}

std::string AllowedIpsCommand(std::string_view ifc) {
  return "for ip in $(wg show " + ShellQuote(ifc) +
         " allowed-ips 2> /dev/null); do [[ \"$ip\" == */32 ]] && echo "
         "${ip%/32} || echo -n ''; done";
}

std::string HandshakeCommand(std::string_view ifc) {
  return "{ wg show " + ShellQuote(ifc) +
         " latest-handshakes 2>/dev/null || echo '_ 0'; } | awk '{print $2}'";
}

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

std::string GetProbe(CommandRunner& runner, const std::string& ifc,
                     bool* link_up) {
  const bool up = runner.Run(LinkCheckCommand(ifc), false).err.ok();
  if (link_up != nullptr) *link_up = up;
  if (!up) return {};
  CommandResult r = runner.Run(AllowedIpsCommand(ifc), false);
  if (r.err.failed()) return {};
  return std::string(OutputText(r.out));
}

std::optional<int64_t> ParseHandshakeTimestamp(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate the magnitude as unsigned so INT64_MIN parses without
  // overflow.
  constexpr uint64_t kLimitPositive =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = negative ? kLimitPositive + 1 : kLimitPositive;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement negation in unsigned arithmetic, then a value-preserving
  // conversion back (well defined since C++20).
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

int64_t getHandshakeAge(CommandRunner& runner, Clock& clock,
                        const std::string& ifc) {
  CommandResult r = runner.Run(HandshakeCommand(ifc), false);
  if (r.err.failed()) return -1;
  std::optional<int64_t> ts = ParseHandshakeTimestamp(OutputText(r.out));
  if (!ts || *ts == 0) return -1;
  const int64_t now = clock.WallSeconds();
  // A timestamp far in the past or future wraps instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(now) -
                              static_cast<uint64_t>(*ts));
}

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

int64_t MeanMicroseconds(double sum_ms, int count) {
  double q = sum_ms * 1000 / count;
  if (std::isnan(q)) return std::numeric_limits<int64_t>::max();
  // 2^63 is exactly representable; anything at or above it saturates.
  if (q >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (q < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(q);
}

int64_t probeRtt(CommandRunner& runner, const std::string& ifc,
                 const std::string& dst) {
  // Only the first address of a multi-line probe address is pinged; the rest
  // of a peer's listing must never reach the shell as further commands.
  std::string_view first(dst);
  first = first.substr(0, first.find('\n'));
  const std::string command = PingCommand(ifc, first);
  int count = 0;
  double sum = 0.0;
  for (int i = 0; i < sampleCount; ++i) {
    CommandResult r = runner.Run(command, false);
    if (r.err.failed()) continue;
    std::optional<double> ms = ParseMilliseconds(OutputText(r.out));
    if (!ms) continue;
    ++count;
    sum += *ms;
  }
  if (count == 0) return -1;
  return MeanMicroseconds(sum, count);
}

}  // namespace lanefold
