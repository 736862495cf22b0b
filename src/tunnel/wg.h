// Tunnel inspection: which tunnels exist, the start-up pass over them, and
// the three probes of one tunnel.
//
// A tunnel is an entry "*.*.conf" of the WireGuard configuration directory
// (WIREGUARD_ETC_DIR); its interface name is the entry name less ".conf".
// Nothing here fails outward: every failure folds into the result (an empty
// list, an empty text, -1). Interface names and addresses are shell-quoted
// when they hold anything but plain characters, so a crafted file name or a
// peer's listing can never add a command.
//
// Thread rules: all of it runs on the worker, one command at a time.
#ifndef LANEFOLD_TUNNEL_WG_H_
#define LANEFOLD_TUNNEL_WG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/shell_cmd.h"

namespace lanefold {

inline constexpr int sampleCount = 2;
inline constexpr int pingTimeout = 1;

// Tunnel names in ascending byte order of the entry names; empty on any
// problem.
std::vector<std::string> ListWgInterfaces();

// Start-up pass: one "echo <reload script> <tunnel>" per tunnel, each failure
// logged as "ERR <error>: <stderr>". The error, if any, carries no detail.
Error initInterfaces(CommandRunner& runner);

// The tunnel's single-host allowed IPs, one per line, no final line feed;
// empty when the link is down or there is none. With `link_up`, whether the
// link check passed is left there, so an empty result can be told apart.
std::string GetProbe(CommandRunner& runner, const std::string& ifc,
                     bool* link_up = nullptr);

// The pattern that discovery matches, for messages: "<dir>/*.*.conf".
std::string InterfacesPattern();

// Seconds since the tunnel's latest handshake, -1 when there is none.
int64_t getHandshakeAge(CommandRunner& runner, Clock& clock,
                        const std::string& ifc);

// Mean round-trip time to `dst` through `ifc` in whole microseconds over
// sampleCount pings, -1 when none answered.
int64_t probeRtt(CommandRunner& runner, const std::string& ifc,
                 const std::string& dst);

// Command lines, exposed for tests and benchmarks.
std::string LinkCheckCommand(std::string_view ifc);
std::string AllowedIpsCommand(std::string_view ifc);
std::string HandshakeCommand(std::string_view ifc);
std::string PingCommand(std::string_view ifc, std::string_view dst);

// A probe's output: the captured standard output less one final line feed.
std::string_view OutputText(std::string_view out);

// Whole text "[+-]digits" within int64; nothing else.
std::optional<int64_t> ParseHandshakeTimestamp(std::string_view text);

// Whole text of digits with at most one ".", at least one digit, to the
// nearest double.
std::optional<double> ParseMilliseconds(std::string_view text);

// sum * 1000 / count in double, truncated toward zero, saturated to int64.
int64_t MeanMicroseconds(double sum_ms, int count);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_H_
