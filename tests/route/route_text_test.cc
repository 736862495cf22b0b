/*
 * Checks the text made from a kernel route: its next hops, or its type when it has none, the names
 * of types and protocols, and a whole route. The tests build KernelRoute values by hand, so no
 * kernel is read. A type or protocol without a name must still come out as its number.
 */
#include "route/route_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lanefold {
namespace {

TEST(DescribeHopsTest, Table) {
  // A missing weight or an empty gateway leaves its word out of the text. A line feed in a device
  // name comes out as the four characters \x0a, which keeps the text on one line.
  auto hop = [](const char* dev, std::optional<int64_t> w, const char* via) {
    KernelHop h;
    h.dev = dev;
    h.weight = w;
    h.via = via;
    return h;
  };
  struct Case {
    std::vector<KernelHop> hops;
    RouteType type;
    const char* want;
  } cases[] = {
      {{hop("wg.a", 256, ""), hop("wg.b", 64, "")},
       RouteType::kUnicast,
       "dev wg.a weight 256, dev wg.b weight 64"},
      {{hop("eth0", std::nullopt, "10.0.0.1")},
       RouteType::kUnicast,
       "via 10.0.0.1 dev eth0"},
      {{hop("a\nb", std::nullopt, "")}, RouteType::kUnicast, "dev a\\x0ab"},
      {{}, RouteType::kBlackhole, "a blackhole route"},
      {{}, RouteType::kUnreachable, "an unreachable route"},
      {{}, RouteType::kUnicast, "a unicast route without next hops"},
      {{}, RouteType::kThrow, "a throw route"},
      {{}, static_cast<RouteType>(42), "a route of type 42 without next hops"},
  };
  for (const Case& c : cases) {
    KernelRoute r;
    r.present = true;
    r.type = c.type;
    r.hops = c.hops;
    EXPECT_EQ(DescribeHops(r), c.want);
  }
}

TEST(RouteNamesTest, TypesAndProtocolsAsIpWritesThem) {
  EXPECT_EQ(RouteTypeName(RouteType::kUnicast), "unicast");
  EXPECT_EQ(RouteTypeName(RouteType::kThrow), "throw");
  EXPECT_EQ(RouteTypeName(RouteType::kXresolve), "xresolve");
  EXPECT_EQ(RouteTypeName(static_cast<RouteType>(99)), "99");
  EXPECT_EQ(RouteProtocolName(kRouteProtocolKernel), "kernel");
  EXPECT_EQ(RouteProtocolName(16), "dhcp");  // RTPROT_DHCP
  EXPECT_EQ(RouteProtocolName(77), "77");
  KernelRoute r;
  r.protocol = kRouteProtocolKernel;
  // Only the device is set on this hop, so the text has no gateway or weight, and the protocol
  // follows the hop.
  r.hops.emplace_back().dev = "eth1";
  EXPECT_EQ(DescribeRoute(r), "dev eth1 proto kernel");
}

}  // namespace
}  // namespace lanefold
