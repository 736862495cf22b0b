/*
 * Turns a KernelRoute into log text. DescribeRoute joins the next hops from DescribeHops with the
 * protocol's name; DescribeHops falls back on the route's type when there are no hops. Both name
 * lookups give the plain number for a value they don't know.
 */
#include "route/route_text.h"

#include <iterator>
#include <utility>

#include "base/log.h"

namespace lanefold {

std::string RouteTypeName(RouteType type) {
  // The names `ip` gives them (iproute2's rtnl_rtntype_n2a).
  static const char* const kNames[] = {"unspec",    "unicast",     "local",
                                       "broadcast", "anycast",     "multicast",
                                       "blackhole", "unreachable", "prohibit",
                                       "throw",     "nat",         "xresolve"};
  // The type's number is the index into kNames, so the order of the names matters: 6 gives
  // "blackhole", 12 gives "12".
  const size_t number = static_cast<size_t>(type);
  if (number < std::size(kNames)) return kNames[number];
  return std::to_string(number);
}

std::string RouteProtocolName(int protocol) {
  // The names `ip` gives them (iproute2's rt_protos and rt_protos.d).
  static const std::pair<int, const char*> kNames[] = {
      {0, "unspec"}, {1, "redirect"}, {2, "kernel"},    {3, "boot"},
      {4, "static"}, {8, "gated"},    {9, "ra"},        {10, "mrt"},
      {11, "zebra"}, {12, "bird"},    {13, "dnrouted"}, {14, "xorp"},
      {15, "ntk"},   {16, "dhcp"},    {17, "mrouted"},  {18, "keepalived"},
      {42, "babel"}, {99, "openr"},   {186, "bgp"},     {187, "isis"},
      {188, "ospf"}, {189, "rip"},    {192, "eigrp"}};
  // The numbers have gaps, so they are searched as pairs, not indexed: 186 gives "bgp", 5 gives
  // "5".
  for (const auto& [number, name] : kNames) {
    if (number == protocol) return name;
  }
  return std::to_string(protocol);
}

std::string DescribeHops(const KernelRoute& route) {
  if (route.hops.empty()) {
    switch (route.type) {
      case RouteType::kBlackhole:
        return "a blackhole route";
      case RouteType::kUnreachable:
        return "an unreachable route";
      case RouteType::kProhibit:
        return "a prohibit route";
      case RouteType::kThrow:
        return "a throw route";
      default:
        break;
    }
    // Past the last name RouteTypeName returns only digits, which would read "a 12 route".
    if (route.type > RouteType::kXresolve)
      return "a route of type " + std::to_string(static_cast<int>(route.type)) +
             " without next hops";
    return "a " + RouteTypeName(route.type) + " route without next hops";
  }
  std::string text;
  for (const KernelHop& hop : route.hops) {
    if (!text.empty()) text += ", ";
    if (!hop.via.empty()) text += "via " + hop.via + " ";
    text += "dev ";
    text += EscapeLogName(hop.dev);
    // Tests whether a weight is present, not its value: a weight of 0 is still written.
    if (hop.weight) {
      text += " weight ";
      text += std::to_string(*hop.weight);
    }
  }
  return text;
}

// A route without hops reads "a blackhole route proto static".
std::string DescribeRoute(const KernelRoute& route) {
  return DescribeHops(route) + " proto " + RouteProtocolName(route.protocol);
}

}  // namespace lanefold
