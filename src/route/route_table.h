// The route table: the health and weight records of the tunnels, keyed by
// interface name, and its structural hash, which decides whether the route
// must be programmed again. The control loop owns the table and is its only
// writer; everything that reads it (hash, route programming) runs on the
// same worker thread.
#ifndef LANEFOLD_ROUTE_ROUTE_TABLE_H_
#define LANEFOLD_ROUTE_ROUTE_TABLE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tunnel/health.h"

namespace lanefold {

// Keyed by interface name. Nothing may depend on its iteration order: the
// IPv6 route's nexthop ids come from the tunnels' names themselves, and its
// group is compared as a set.
using RouteTable = std::map<std::string, RouteInferface>;

// The fields the change trigger leaves out: the probe figures ("ok", "fail",
// "age", "probeRtt"), which move every cycle without changing the route.
// Their names come from the record's field description.
const std::vector<std::string>& RoutesHashIgnore();

// The structural hash of a route table without the fields of
// RoutesHashIgnore().
uint64_t RoutesHash(const RouteTable& routes);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_ROUTE_TABLE_H_
