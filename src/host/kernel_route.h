// The kernel's own route to the remote subnet, read in-process over
// rtnetlink (libmnl), so that the control loop can tell when the route it
// programmed has been lost or changed outside the daemon.
//
// The route is the one the daemon's `ip route replace` makes: the subnet's
// prefix, in the main table, with TOS 0 and the default metric (0 for IPv4,
// 1024 for IPv6). Routes of other
// tables, prefixes, families or metrics are someone else's and are passed
// over. A check is one dump of the main table; the kernel's announcements
// (routes of the family, links) only say when to check: the kernel removes
// an IPv4 route whose device vanished without announcing it, so a link
// event, and an overflow of the announcement socket (ENOBUFS), call for a
// check too.
//
// The parsers are pure functions over received bytes, so a table of recorded
// messages can test them; a malformed dump is an error (nothing is known),
// never a missing route.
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

namespace lanefold {

// One next hop as the kernel holds it.
struct KernelHop {
  int ifindex = 0;
  // The device's name; empty until resolved, "#<index>" when the index no
  // longer names a device.
  std::string dev;
  // The kernel keeps no weight for the next hop of a route that has only
  // one: then it is empty.
  std::optional<int64_t> weight;
  // The gateway, as text; empty for a next hop that is a device alone.
  std::string via;
};

struct KernelRoute {
  bool present = false;
  // The route's type (RTN_UNICAST for the daemon's).
  int type = 0;
  std::vector<KernelHop> hops;
};

// The subnet as the kernel writes it: family, address bytes, prefix length.
struct RoutePrefix {
  int family = 0;
  unsigned char addr[16] = {};
  int len = 0;
};

// "a.b.c.d/n" or an IPv6 prefix; a bare address is a host prefix. Nothing
// when the text is not an address prefix.
std::optional<RoutePrefix> ParseRoutePrefix(std::string_view text);

// What a dump has said so far; one dump may take several receives.
struct RouteDump {
  bool done = false;
  KernelRoute route;
};

// Reads one received buffer of a route dump into `dump`. An error for bytes
// that are not well-formed netlink route messages and for an error the
// kernel answered; `dump` is then meaningless.
Error ScanRouteDump(std::string_view bytes, const RoutePrefix& prefix,
                    RouteDump& dump);

// Whether a received buffer of announcements calls for a check: a route of
// the prefix in the main table added or removed, any link event, or bytes
// that cannot be read.
bool AnnouncementCallsForCheck(std::string_view bytes,
                               const RoutePrefix& prefix);

// The next hops for a log line: "dev lf.a weight 256, dev lf.b weight 64",
// with "via <gw>" where there is a gateway; names escaped for the log.
std::string DescribeHops(const KernelRoute& route);

// Reads the kernel's route; the control loop's window on the kernel.
class KernelRoutes {
 public:
  virtual ~KernelRoutes() = default;
  // The route as the kernel holds it now, device names resolved. An error
  // when it cannot be read: then nothing is known about it.
  virtual Error Read(KernelRoute& route) = 0;
  // Turns readable when the kernel has announced something; -1 for none.
  virtual int EventFd() const = 0;
  // Takes every announcement that has come; whether one calls for a check.
  virtual bool TakeEvents() = 0;
};

// Opens the rtnetlink sockets for the route to `subnet`. An error when
// `subnet` is not an address prefix or a socket cannot be opened.
std::unique_ptr<KernelRoutes> OpenKernelRoutes(const std::string& subnet,
                                               Error* err);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_KERNEL_ROUTE_H_
