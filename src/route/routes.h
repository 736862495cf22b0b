// Route programming: turns the route table into one
//   ip route replace <subnet> proto static scope global src <ip> mtu <mtu>
//     nexthop dev <ifc> weight <w> ...
// command with one next hop per up tunnel, writes the route-change line
//   [lanefold] <time> <wg.a: up, rtt=18ms, weight=256, age=41> <wg.c: down>
// to standard output before it runs the command, and reports a failure as
// "<runner error>: <stderr>". Records are ordered by Weight, then Ok, both
// descending. The subnet, source address and WIREGUARD_ROUTES_MTU (read at
// every call) are the operator's settings: each of their words (split at
// spaces, tabs and line feeds) is one argument of `ip`, shell-quoted when
// needed (ShellQuoteWords), so "lock 1400" stays two arguments and
// "1200; reboot" runs nothing; settings of plain words go in byte for byte.
// Interface names are shell-quoted when needed in the command and escaped in
// the line (EscapeLogName), so a file name can never start a log line of its
// own.
//
// An IPv6 subnet cannot take that command: the kernel refuses device-only
// IPv6 next hops through the multipath API. Its route goes through nexthop
// objects instead, still one shell command through the runner:
//   ip -6 nexthop replace id <H> dev <ifc> && ... &&
//   ip nexthop replace id <G> group <H>,<w>/... &&
//   ip -6 route replace <subnet> proto static scope global src <ip>
//     mtu <mtu> nhid <G> && { <delete the other objects of the block> }
// The ids are the subnet's block (NexthopBlockFor): the group is its first
// id, a tunnel's next hop the group's id plus one plus the tunnel's place in
// the table (by name). Once the route stands, every object of the block that
// the group no longer uses is deleted (found with `ip nexthop list`), so
// nothing of the daemon's is left behind after a change, a restart or a
// tunnel that left; a failed deletion changes nothing of the outcome. A
// stop leaves the route and its objects in place, as it leaves an IPv4
// route.
//
// Thread rules: runs on the worker, reads the table without changing it.
#ifndef LANEFOLD_ROUTE_ROUTES_H_
#define LANEFOLD_ROUTE_ROUTES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/shell_cmd.h"
#include "route/route_table.h"

namespace lanefold {

struct RouteChange {
  std::string command;
  // The route-change log line's message: one "<...>" per tunnel, separated
  // by spaces.
  std::string message;
};

// Nexthop object ids: every IPv6 subnet has a block of kNexthopBlockSize
// ids from kNexthopIdFloor on, chosen by the XXH64 of the subnet as the
// kernel writes it ("fd20::/64") modulo kNexthopBlocks, so two instances
// for different subnets share a block only once in a million pairs; the ids
// stay below 2^31. A subnet of up to kNexthopBlockSize - 1 tunnels keeps
// inside its block.
inline constexpr uint32_t kNexthopIdFloor = 1'000'000'000;
inline constexpr uint32_t kNexthopBlockSize = 1024;
inline constexpr uint32_t kNexthopBlocks = 1'000'000;

// The group id of `subnet`'s block: nothing for a subnet that is not an
// IPv6 prefix (an IPv4 subnet keeps the multipath command).
std::optional<uint32_t> NexthopBlockFor(const std::string& subnet);

// Builds the command and the line's fragments; no output, no command.
RouteChange BuildRouteChange(const std::string& subnet,
                             const std::string& sourceIp,
                             const RouteTable& routes);

Error ApplyEcmpWeights(CommandRunner& runner, const std::string& subnet,
                       const std::string& sourceIp, const RouteTable& routes);

// Runs the command of `change` alone, without its line; the error as
// ApplyEcmpWeights returns it. For a retry that says its line only once the
// route is in.
Error RunRouteChange(CommandRunner& runner, const RouteChange& change);

// The log text of a failed programming, from ApplyEcmpWeights' error text
// ("<runner error>: <stderr>"): that text less its trailing line feeds (and
// the space after a colon with nothing behind it), then
// "(route not programmed; the kernel keeps the route it had, if any)", so that
// the route-change line before it cannot read as a success. Where `ip`'s
// complaint points at a setting, the parenthesis names it with its value:
// "prefsrc" WIREGUARD_PRIVATE_IP (`sourceIp`), "mtu" WIREGUARD_ROUTES_MTU
// (read here, as the command did), "prefix length" WIREGUARD_SUBNET
// (`subnet`); an address of the other family, and IPv6's "Invalid source
// address", name WIREGUARD_PRIVATE_IP too, and an IPv6 route refused as not
// supported says that it needs the kernel's nexthop objects. Values are
// escaped for the log.
std::string RouteFailureText(const std::string& errText,
                             const std::string& subnet,
                             const std::string& sourceIp);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_ROUTES_H_
