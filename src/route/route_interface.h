// The health and weight record of one tunnel, and the route table that maps
// interface names to records. The control loop owns the table and is its only
// writer (health fields); the decision stage sets Weight. Everything that
// reads it (hash, route programming) runs on the same worker thread.
#ifndef LANEFOLD_ROUTE_ROUTE_INTERFACE_H_
#define LANEFOLD_ROUTE_ROUTE_INTERFACE_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "hash/record.h"

namespace lanefold {

struct RouteInferface {
  std::string Interface;  // json:"interface"
  bool Up = false;        // json:"up"
  int64_t Ok = 0;         // json:"ok,omitempty"
  int64_t Fail = 0;       // json:"fail,omitempty"
  int64_t Age = 0;        // json:"age,omitempty"
  int64_t ProbeRtt = 0;   // json:"probeRtt,omitempty"
  int64_t Weight = 0;     // json:"weight"
};

// Field description for the structural hash: the json names are the names the
// fields bear in the hash, so the change trigger can leave out "ok", "fail",
// "age" and "probeRtt". The "omitempty" options have no effect there.
template <>
struct RecordFields<RouteInferface> {
  static constexpr auto kFields = std::make_tuple(
      Field("Interface", &RouteInferface::Interface, "interface"),
      Field("Up", &RouteInferface::Up, "up"),
      Field("Ok", &RouteInferface::Ok, "ok,omitempty"),
      Field("Fail", &RouteInferface::Fail, "fail,omitempty"),
      Field("Age", &RouteInferface::Age, "age,omitempty"),
      Field("ProbeRtt", &RouteInferface::ProbeRtt, "probeRtt,omitempty"),
      Field("Weight", &RouteInferface::Weight, "weight"));
};

// Keyed by interface name. Nothing may depend on its iteration order.
using RouteTable = std::map<std::string, RouteInferface>;

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_ROUTE_INTERFACE_H_
