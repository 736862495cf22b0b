// The kernel's routes to the remote subnet, read in-process over rtnetlink
// (the netlink floor, host/netlink.h), so that the control loop can tell when
// the route it programmed has been lost or changed outside the daemon.
//
// A dump collects every route of the subnet's prefix in the main table with
// TOS 0 and the default metric (0 for IPv4, 1024 for IPv6): the slot that
// the daemon's `ip route replace` writes into. More than one route can stand
// there: an interface given an address inside the subnet makes the kernel
// add a connected route (proto kernel) beside the daemon's, and `ip route
// replace` takes the place of the first route of the slot, whichever that
// is. So each route comes with what tells its origin (protocol, type,
// preferred source, MTU); which of them is the daemon's is the control
// loop's call. Routes of other tables, prefixes, TOS, families or metrics
// are passed over. A check is one dump of the main table.
//
// The kernel's announcements only say when to check, and only those that
// can concern the route call for one: a route of the prefix (any table or
// metric: cheap to over-match), a link the caller watches (the kernel
// removes an IPv4 route whose device vanished without announcing the
// route), and an overflow of the socket (ENOBUFS) or bytes that cannot be
// read, after which anything may have been missed, and a removed address of
// the family (the kernel drops the routes that prefer it as their source
// without announcing them). For an IPv6 subnet, whose route goes through
// nexthop objects, every announcement of a nexthop object calls for one (a
// next hop deleted from the group changes the route without a route
// announcement); the same for an IPv4 subnet whose route goes through them
// (resilient groups). Other links, addresses and routes cost a parse
// of their headers and no dump. While the caller asks for them, any link
// and any new address of the family call for a check too (a returning
// source address makes a route possible again). The names of links the
// kernel deleted are passed on whatever the interest.
//
// The parsers are pure functions over received bytes, so a table of recorded
// messages can test them; a malformed dump is an error (nothing is known),
// never a missing route. How routes read in a log line is the control
// loop's (route/route_text.h).
//
// Thread rules: a KernelRoutes belongs to the thread that uses it (the
// worker); the parsers are safe from any thread.
#ifndef LANEFOLD_HOST_KERNEL_ROUTE_H_
#define LANEFOLD_HOST_KERNEL_ROUTE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/ip_address.h"

namespace lanefold {

// One next hop as the kernel holds it.
struct KernelHop {
  int ifindex = 0;
  // The device's name as the kernel names it (an alternative name given in
  // a command reads as the canonical one); empty until resolved,
  // "#<index>" when the index no longer names a device.
  std::string dev;
  // The weight of a next hop of a multipath route. A route with one next
  // hop has one too (1 unless set), but the kernel does not report it: then
  // it is empty.
  std::optional<int64_t> weight;
  // The gateway, as text; empty for a next hop that is a device alone.
  std::string via;
};

// The route's type as the kernel numbers it (RTN_*). A number without a
// name here is kept as it came.
enum class RouteType : uint8_t {
  kUnspec = 0,
  kUnicast = 1,
  kLocal = 2,
  kBroadcast = 3,
  kAnycast = 4,
  kMulticast = 5,
  kBlackhole = 6,
  kUnreachable = 7,
  kProhibit = 8,
  kThrow = 9,
  kNat = 10,
  kXresolve = 11,
};

// The route protocols (RTPROT_*) the daemon tells apart; the protocol is an
// open set (rt_protos.d), so any number is kept as it came.
inline constexpr int kRouteProtocolKernel = 2;  // a connected route
inline constexpr int kRouteProtocolStatic = 4;  // the daemon's "proto static"

struct KernelRoute {
  bool present = false;
  // The route's type (unicast for the daemon's) and protocol (static for
  // the daemon's, kernel for a connected route).
  RouteType type = RouteType::kUnspec;
  int protocol = 0;
  // The preferred source address as text; empty when there is none.
  std::string prefsrc;
  // The route's MTU, and whether it is locked; empty when there is none.
  std::optional<uint32_t> mtu;
  bool mtuLocked = false;
  std::vector<KernelHop> hops;
};

// What a dump has said so far; one dump may take several receives.
struct RouteDump {
  bool done = false;
  // Every route of the prefix in the main table with TOS 0 and the default
  // metric, in the kernel's order.
  std::vector<KernelRoute> routes;
};

// Reads one received buffer of a route dump into `dump`, messages of any
// sequence and port (recorded bytes; the reader's socket checks its own).
// An error for bytes that are not well-formed netlink route messages and
// for an error the kernel answered; `dump` is then meaningless.
Error ScanRouteDump(std::string_view bytes, const IpPrefix& prefix,
                    RouteDump& dump);

// Which announcements concern the caller.
struct AnnouncementInterest {
  // Interface indexes whose link events call for a check (the next hops of
  // the route kept).
  std::vector<int> links;
  // Every link event and every new address of the family call for a check.
  bool everything = false;
};

// What announcements said, gathered over one or more buffers.
struct Announced {
  // Something that can concern the route came (see the file's comment).
  bool check = false;
  // Names of links the kernel announced deleted (RTM_DELLINK), at most one
  // each.
  std::vector<std::string> linksGone;
};

// Reads one received buffer of announcements into `out`.
void ScanAnnouncements(std::string_view bytes, const IpPrefix& prefix,
                       const AnnouncementInterest& interest, Announced& out);

// Reads the kernel's routes; the control loop's window on the kernel.
class KernelRoutes {
 public:
  virtual ~KernelRoutes() = default;
  // Every route of the prefix in the slot the daemon writes (see the file's
  // comment), as the kernel holds them now, device names resolved. An error
  // when they cannot be read: then nothing is known about them.
  virtual Error Read(std::vector<KernelRoute>& routes) = 0;
  // The index of the interface named `name` (canonical or alternative
  // name); 0 when there is none.
  virtual int LinkIndex(const std::string& name) = 0;
  // Turns readable when the kernel has announced something; -1 for none.
  virtual int EventFd() const = 0;
  // Takes every announcement that has come and says what of it concerns
  // the caller.
  virtual Announced TakeEvents(const AnnouncementInterest& interest) = 0;
};

// Opens the rtnetlink sockets for the route to `subnet`. An error when
// `subnet` is not an address prefix or a socket cannot be opened. The
// nexthop objects' announcements are taken for an IPv6 subnet, and with
// `nexthops` for an IPv4 one (its route in a resilient group).
std::unique_ptr<KernelRoutes> OpenKernelRoutes(const std::string& subnet,
                                               Error* err,
                                               bool nexthops = false);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_KERNEL_ROUTE_H_
