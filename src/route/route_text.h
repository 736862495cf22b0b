// The kernel's routes as the control loop's log lines write them: the type
// and protocol in `ip`'s words, the next hops, and a route with its origin.
// Pure functions over a KernelRoute.
#ifndef LANEFOLD_ROUTE_ROUTE_TEXT_H_
#define LANEFOLD_ROUTE_ROUTE_TEXT_H_

#include <string>

#include "host/kernel_route.h"

namespace lanefold {

// The route type in words, as `ip` writes it ("unicast", "throw"), or the
// number.
std::string RouteTypeName(RouteType type);
// The protocol in words, as `ip` writes it ("kernel", "static", "dhcp"), or
// the number.
std::string RouteProtocolName(int protocol);

// The next hops for a log line: "dev lf.a weight 256, dev lf.b weight 64",
// with "via <gw>" where there is a gateway; a route without next hops by its
// type ("a blackhole route", "a throw route"); names escaped for the log.
std::string DescribeHops(const KernelRoute& route);

// A route for a log line: its next hops and its protocol, "dev eth1 proto
// kernel".
std::string DescribeRoute(const KernelRoute& route);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_ROUTE_TEXT_H_
