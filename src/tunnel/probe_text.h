// The texts of the probes: the command lines they run and the readers of
// what those commands print, and the rules that the shell probes and the
// native ones share: the one address pinged (ProbeTarget), the handshake age
// (HandshakeAge) and the mean round trip (MeanMicroseconds). Tunnel
// inspection and the native probe are their users in the daemon; tests,
// benchmarks and the soak's fake host use them to play the host's part
// without spelling a command out again.
//
// Interface names and addresses are shell-quoted when they hold anything
// but plain characters. Pure functions, safe from any thread.
#ifndef LANEFOLD_TUNNEL_PROBE_TEXT_H_
#define LANEFOLD_TUNNEL_PROBE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/ip_address.h"
#include "host/local_address.h"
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

// The mean round trip of `count` answered pings whose times add up to
// `sum`, in units of `unit_us` microseconds (1000: milliseconds, as ping
// prints them; 1: microseconds, as an ICMP echo is timed): sum * unit_us /
// count in double, truncated toward zero, saturated to int64. For whole
// microseconds below 2^53 this is their integer mean.
int64_t MeanMicroseconds(double sum, int count, double unit_us = 1000);

// Seconds from the handshake at Unix second `timestamp` to `now`; a
// timestamp far in the past or future wraps instead of overflowing.
int64_t HandshakeAge(int64_t now, int64_t timestamp);

// The one address of a probe address (one address per line) that is
// pinged: the lowest IPv4 address, compared as numbers, so that a tunnel
// with several peers is always probed through the same peer whatever order
// wg lists them in. Without any IPv4 line, the first line. Empty for an
// empty probe address.
std::string_view ProbeTarget(std::string_view probe);

// Why the address pinged (a probe address's ProbeTarget, or the operator's
// probe target) must not be: its answer would not come from the tunnel's
// peer. The unspecified address and a loopback address are answered by
// this host, an address of this host by itself whatever interface the echo
// is sent out of (asked of `local`, last, when given), and a multicast
// address by no one peer. The text says it with the address: "0.0.0.0 is
// the unspecified address", "127.0.0.1 is a loopback address", "224.0.0.1
// is a multicast address", "10.8.0.1 is an address of this host". Empty
// when the address may be pinged, when `target` is not one address, and
// when `local` cannot tell.
std::string ProbeRefusal(const IpAddress& target, LocalAddresses* local);
std::string ProbeRefusal(std::string_view target, LocalAddresses* local);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_PROBE_TEXT_H_
