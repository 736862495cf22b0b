#include "route/route_table.h"

#include "hash/struct_hash.h"

namespace lanefold {

const std::vector<std::string>& RoutesHashIgnore() {
  static const std::vector<std::string> kIgnore = {
      std::string(SerialisedName(&RouteInferface::Ok)),
      std::string(SerialisedName(&RouteInferface::Fail)),
      std::string(SerialisedName(&RouteInferface::Age)),
      std::string(SerialisedName(&RouteInferface::ProbeRtt)),
  };
  return kIgnore;
}

uint64_t RoutesHash(const RouteTable& routes) {
  // An encoder error leaves a hash of 0, which simply takes part in the
  // comparison like any other value.
  return GetStructHash(routes, RoutesHashIgnore()).hash;
}

}  // namespace lanefold
