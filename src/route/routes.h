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
//   ip -6 nexthop add id <H> dev <ifc> proto 76 && ... &&
//   ip nexthop add id <G> group <H>,<w>/... proto 76 &&
//   ip -6 route replace <subnet> proto static scope global src <ip>
//     mtu <mtu> nhid <G> && { ip nexthop del id <old>; ...; true; }
// built from what the kernel holds in the subnet's block of ids, read just
// before (NexthopBlockState). The daemon's objects carry protocol
// kNexthopProtocol; an object without it is another program's and is never
// replaced or deleted. An object is never rewritten: a tunnel's next hop of
// the daemon's on the tunnel's device is used again as it is, any other is
// made new at a free id, and so is the group unless one of the daemon's
// already has exactly these members and weights; the route then switches to
// the group in one step, and only once it stands are the daemon's objects
// that it no longer uses deleted (a failed deletion changes nothing of the
// outcome). So a command that fails at any step leaves the route as it was:
// the objects it made are unused and go with the next change. A tunnel's
// next hop wants the id its name gives it (NexthopIdFor), whatever other
// tunnels come and go; the group wants the block's first or second id. An
// id held by another program's object is passed over for the next free one,
// and that is said (NexthopNote). A stop leaves the route and its objects in
// place, as it leaves an IPv4 route.
//
// With resilient groups (RouteGroupSettings, LANEFOLD_ROUTE_GROUPS=resilient)
// the route of either family goes through the objects, IPv4 ones added with
// `ip -4 nexthop add` and routed by `ip route replace ... nhid <G>`, and the
// group is a resilient one:
//   ip nexthop add id <G> group <H>,<w>/... type resilient buckets <B>
//     idle_timer <T> proto 76
// Its buckets hold which tunnel each flow takes; the kernel moves a bucket
// only when it has been idle for the timer, or when its tunnel has left the
// group. A new group would hash every flow afresh, so the daemon's resilient
// group of the same bucket count is changed in place instead, which keeps
// its buckets:
//   ip nexthop replace id <G> group <H>,<w>/... type resilient
//     idle_timer <T> proto 76
// (left out when the group already has these members, weights and timer).
// A group of another count (the setting changed) cannot take the new count
// in place: a new group is made at a free id, as for a hash-threshold one.
//
// Thread rules: runs on the worker, reads the table without changing it.
#ifndef LANEFOLD_ROUTE_ROUTES_H_
#define LANEFOLD_ROUTE_ROUTES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/nexthop.h"
#include "host/settings_check.h"
#include "host/shell_cmd.h"
#include "route/route_table.h"

namespace lanefold {

// An object of another program that held an id the daemon wanted: the id
// and the line that says so (a warning, once per id).
struct NexthopNote {
  uint32_t id = 0;
  std::string text;
};

struct RouteChange {
  std::string command;
  // The route-change log line's message: one "<...>" per tunnel, separated
  // by spaces.
  std::string message;
  // IPv6: the ids passed over for objects of another program.
  std::vector<NexthopNote> notes;
  // IPv6: the command cannot be built (no free id left in the block); it is
  // then not run, and this is the programming's error.
  std::string refusal;
};

// Nexthop object ids: every IPv6 subnet has a block of kNexthopBlockSize
// ids from kNexthopIdFloor on, chosen by the XXH64 of the subnet as the
// kernel writes it ("fd20::/64") modulo kNexthopBlocks, so two instances
// for different subnets share a block only once in a million pairs; the ids
// stay below 2^31. A subnet of up to kNexthopBlockSize - kNexthopGroupIds -
// 1 tunnels keeps inside its block (the command needs a free id for a new
// group beside the live one).
inline constexpr uint32_t kNexthopIdFloor = 1'000'000'000;
inline constexpr uint32_t kNexthopBlockSize = 1024;
inline constexpr uint32_t kNexthopBlocks = 1'000'000;

// The first ids of a block are the group's; a tunnel's next hop wants one
// of the others.
inline constexpr uint32_t kNexthopGroupIds = 2;

// The protocol number of the daemon's nexthop objects (`ip nexthop ...
// proto 76`): unassigned in the kernel's and iproute2's lists, it tells the
// daemon's objects from every other program's.
inline constexpr int kNexthopProtocol = 76;

// The first id of `subnet`'s block: nothing for a subnet that is not an
// IPv6 prefix (an IPv4 subnet keeps the multipath command).
std::optional<uint32_t> NexthopBlockFor(const std::string& subnet);

// The first id of the block when the route to `subnet` goes through nexthop
// objects: an IPv6 subnet's always, an IPv4 one's with resilient groups
// (its block chosen by the same rule); nothing for the multipath command.
std::optional<uint32_t> RouteNexthopBlock(const std::string& subnet,
                                          const RouteGroupSettings& groups);

// The id the next hop of tunnel `name` wants in the block at `block`: from
// the XXH64 of the name alone, so it stays when other tunnels come and go.
uint32_t NexthopIdFor(uint32_t block, const std::string& name);

// What the kernel holds for the IPv6 route's command: the objects with ids
// in the subnet's block, and the interface index of each up tunnel (0 for
// none).
struct NexthopBlockState {
  std::vector<KernelNexthop> objects;
  std::map<std::string, int> ifindex;
};

// Reads the block of `subnet` and the indexes of the up tunnels of
// `routes` through `reader`; nothing to read for a route without objects.
Error ReadNexthopBlock(NexthopReader& reader, const std::string& subnet,
                       const RouteTable& routes, NexthopBlockState& out,
                       const RouteGroupSettings& groups = {});

// Builds the command and the line's fragments; no output, no command. A
// command through nexthop objects is built against `kernel`; without it,
// against an empty block.
RouteChange BuildRouteChange(const std::string& subnet,
                             const std::string& sourceIp,
                             const RouteTable& routes,
                             const NexthopBlockState* kernel = nullptr,
                             const RouteGroupSettings& groups = {});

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
