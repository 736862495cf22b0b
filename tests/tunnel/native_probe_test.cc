#include "tunnel/native_probe.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeClock;
using testing::FakeLinkReader;
using testing::FakePinger;
using testing::ReadFile;

TEST(NativeProbeTest, Readings) {
  struct Case {
    const char* name;
    bool link;
    std::optional<WgDumpTunnel> entry;
    std::vector<std::optional<int64_t>> answers;  // one per echo
    ProbeReading want;
    int echoes;
  };
  const WgDumpTunnel a{"10.1.0.2", 1'700'000'000 - 30};
  const Case cases[] = {
      {"link down: nothing else read", false, a, {}, {false, false, -1, -1}, 0},
      {"absent from the dump",
       true,
       std::nullopt,
       {},
       {true, false, -1, -1},
       0},
      {"no single-host address",
       true,
       WgDumpTunnel{"", 5},
       {},
       {true, false, -1, -1},
       0},
      {"two answers: their mean, truncated",
       true,
       a,
       {100, 201},
       {true, true, 30, 150},
       2},
      {"one answer", true, a, {std::nullopt, 43}, {true, true, 30, 43}, 2},
      {"no answer",
       true,
       a,
       {std::nullopt, std::nullopt},
       {true, true, 30, -1},
       2},
      {"no handshake: age -1",
       true,
       WgDumpTunnel{"10.1.0.2", std::nullopt},
       {5, 5},
       {true, true, -1, 5},
       2},
      {"handshake in the future",
       true,
       WgDumpTunnel{"10.1.0.2", 1'700'000'000 + 3600},
       {5, 5},
       {true, true, -3600, 5},
       2},
      {"address that is no address: no answer, no echo",
       true,
       WgDumpTunnel{"10.1.0", 5},
       {},
       {true, true, 1'699'999'995, -1},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeLinkReader links;
    if (c.link) links.links = {"wg.a"};
    FakePinger pinger;
    size_t next = 0;
    pinger.handler = [&](const std::string&, const IpAddress&) {
      return next < c.answers.size() ? c.answers[next++] : std::nullopt;
    };
    const ProbeReading r = NativeProbe("wg.a", c.entry ? &*c.entry : nullptr,
                                       links, pinger, clock);
    EXPECT_EQ(r.linkUp, c.want.linkUp);
    EXPECT_EQ(r.hasAddress, c.want.hasAddress);
    if (c.want.hasAddress) {
      EXPECT_EQ(r.age, c.want.age);
      EXPECT_EQ(r.rtt, c.want.rtt);
    }
    EXPECT_EQ(static_cast<int>(pinger.echoes.size()), c.echoes);
  }
}

TEST(NativeProbeTest, OnlyTheLowestAddressIsPingedWithOneSecondWaits) {
  FakeClock clock;
  FakeLinkReader links;
  links.links = {"wg.a"};
  FakePinger pinger;
  // wg lists the peers in no fixed order; the lowest is pinged either way.
  const WgDumpTunnel e{"10.1.0.3\n10.1.0.2", 1};
  (void)NativeProbe("wg.a", &e, links, pinger, clock);
  EXPECT_EQ(pinger.echoes,
            (std::vector<std::string>{"wg.a 10.1.0.2", "wg.a 10.1.0.2"}));
  EXPECT_EQ(pinger.waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                    std::chrono::seconds(1)}));
}

// The real kernel: the loopback interface exists in every namespace, and
// answers echoes to its own addresses.
TEST(NativeHostTest, LinkReaderAgainstTheKernel) {
  RtnlLinkReader links;
  EXPECT_TRUE(links.LinkExists("lo"));
  EXPECT_FALSE(links.LinkExists("lf-none.x"));
  EXPECT_FALSE(links.LinkExists(""));
  EXPECT_FALSE(links.LinkExists(std::string(200, 'a')));
  EXPECT_FALSE(links.LinkExists("l o"));
}

TEST(NativeHostTest, PingerOverLoopback) {
  IcmpPinger pinger;
  const IpAddress local = ParseIpAddress("127.0.0.1").value();
  std::optional<int64_t> rtt =
      pinger.Echo("lo", local, std::chrono::seconds(1));
  if (!rtt && geteuid() != 0) GTEST_SKIP() << "no ICMP socket without root";
  ASSERT_TRUE(rtt.has_value());
  EXPECT_GE(*rtt, 0);
  // No such interface: nothing is sent, no answer.
  EXPECT_FALSE(pinger.Echo("lf-none.x", local, std::chrono::seconds(1)));
  // ICMPv6, where the host has IPv6 on its loopback.
  if (access("/proc/sys/net/ipv6/conf/lo", F_OK) == 0 &&
      ReadFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6") == "0\n") {
    EXPECT_TRUE(pinger.Echo("lo", ParseIpAddress("::1").value(),
                            std::chrono::seconds(1)));
  }
}

}  // namespace
}  // namespace lanefold
