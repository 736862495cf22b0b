// The texts of the probes: the command lines they run and the readers of
// what those commands print. Tunnel inspection is their one user in the
// daemon; tests, benchmarks and the soak's fake host use them to play the
// host's part without spelling a command out again.
//
// Interface names and addresses are shell-quoted when they hold anything
// but plain characters. Pure functions, safe from any thread.
#ifndef LANEFOLD_TUNNEL_PROBE_TEXT_H_
#define LANEFOLD_TUNNEL_PROBE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/policy.h"

namespace lanefold {

std::string LinkCheckCommand(std::string_view ifc);
std::string AllowedIpsCommand(std::string_view ifc);
std::string HandshakeCommand(std::string_view ifc);
std::string PingCommand(std::string_view ifc, std::string_view dst);

// A probe's output: the captured standard output less one final line feed.
std::string_view OutputText(std::string_view out);

// Whole text of digits with at most one ".", at least one digit, to the
// nearest double.
std::optional<double> ParseMilliseconds(std::string_view text);

// sum * 1000 / count in double, truncated toward zero, saturated to int64.
int64_t MeanMicroseconds(double sum_ms, int count);

// The one address of a probe address (one address per line) that is
// pinged: the lowest IPv4 address, compared as numbers, so that a tunnel
// with several peers is always probed through the same peer whatever order
// wg lists them in. Without any IPv4 line, the first line. Empty for an
// empty probe address.
std::string_view ProbeTarget(std::string_view probe);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_PROBE_TEXT_H_
