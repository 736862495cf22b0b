#include "host/kernel_route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::InOwnNetns;
using testing::kNoNetns;
using testing::ShellOk;

// Messages recorded from a Linux 6.x kernel in a network namespace with two
// veth devices (d1 index 2, d0 index 3), 10.9.0.1/24 on d0 and 10.212.0.1
// on lo, after
//   ip route replace 10.213.0.0/16 proto static scope global src 10.212.0.1
//     mtu 1200 nexthop dev d0 weight 256 nexthop dev d1 weight 64
// and a few routes beside it. Dump answers carry sequence 1; announcements
// carry the sequence of the command that caused them.

// The daemon's route: main table, multipath d0 weight 256, d1 weight 64.
const char kOurs[] =
    "5400000018000200010000003953000002100000fe0400010000000008000f00fe000000"
    "080001000ad500000c00080008000200b0040000080007000ad400011400090008000"
    "0ff030000000800003f02000000";
// 10.213.0.0/16 dev d0 table 100.
const char kOtherTable[] =
    "34000000180002000100000039530000021000006403fd010000000008000f0064000000"
    "080001000ad500000800040003000000";
// 10.213.0.0/24 dev d0: inside the subnet, another prefix.
const char kLonger[] =
    "3400000018000200010000003953000002180000fe03fd010000000008000f00fe000000"
    "080001000ad500000800040003000000";
// 10.213.0.0/16 dev d1 metric 100: the same prefix, another route.
const char kMetric100[] =
    "3c00000018000200010000003953000002100000fe03fd010000000008000f00fe000000"
    "080001000ad5000008000600640000000800040002000000";
// 10.214.0.0/16 dev d0.
const char kOtherPrefix[] =
    "3400000018000200010000003953000002100000fe03fd010000000008000f00fe000000"
    "080001000ad600000800040003000000";
// local 10.9.0.1 dev d0 table local.
const char kLocal[] =
    "3c00000018000200010000003953000002200000ff02fe020000000008000f00ff000000"
    "080001000a090001080007000a0900010800040003000000";
// 2001:db8::/32 dev d0 metric 1024 (the kernel's metric for IPv6).
const char kIpv6[] =
    "740000001800020001000000395300000a200000fe0300010000000008000f00fe000000"
    "1400010020010db800000000000000000000000008000600000400000800040003000000"
    "24000c0000000000000000000000000000000000000000000000000000000000000000"
    "000500140000000000";
const char kDone[] = "1400000003000200010000003953000000000000";
// Announced by ip route replace 10.213.0.0/16 via 10.9.0.2 dev d0.
const char kGateway[] =
    "3c00000018000001eb80216bc853000002100000fe0300010000000008000f00fe000000"
    "080001000ad50000080005000a0900020800040003000000";
// Announced by ip route replace 10.213.0.0/16 dev d0.
const char kLone[] =
    "3400000018000001eb80216bcb53000002100000fe03fd010000000008000f00fe000000"
    "080001000ad500000800040003000000";
// Announced by ip route replace 10.213.0.0/16 nexthop via 10.9.0.2 dev d0
// weight 5 nexthop dev d1 weight 1.
const char kGatewayHops[] =
    "4800000018000001ec80216bce53000002100000fe0300010000000008000f00fe000000"
    "080001000ad500001c0009001000000403000000080005000a090002080000000200000"
    "0";
// Announced by ip route del 10.213.0.0/16 metric 0 (the route above).
const char kDeleted[] =
    "4800000019000000ec80216bd153000002100000fe0300010000000008000f00fe000000"
    "080001000ad500001c0009001000000403000000080005000a090002080000000200000"
    "0";
// Announced by ip route add 10.214.1.0/24 dev d0 table 100.
const char kOtherAnnounced[] =
    "3400000018000006ed80216bdb530000021800006403fd011000000008000f0064000000"
    "080001000ad601000800040003000000";
// Announced by ip -6 route add 2001:db9::/32 dev d0.
const char kIpv6Announced[] =
    "7400000018000006ed80216b0f5400000a200000fe0300011000000008000f00fe000000"
    "1400010020010db900000000000000000000000008000600000400000800040003000000"
    "24000c0000000000000000000000000000000000000000000000000000000000000000"
    "000500140000000000";
// Link announcements, shortened to their headers (the kernel's carry some
// 1500 bytes of attributes that nothing here reads): RTM_NEWLINK and
// RTM_DELLINK of index 5.
const char kNewLink[] =
    "20000000100000000000000000000000000000000500000000000000ffffffff";
const char kDelLink[] =
    "20000000110000000000000000000000000000000500000000000000ffffffff";
// The kernel's refusal of a dump: NLMSG_ERROR with -EBUSY.
const char kRefused[] =
    "24000000020000000100000039530000f0ffffff140000001200010301000000395300"
    "00";

std::string Bytes(std::initializer_list<const char*> hex) {
  std::string out;
  for (const char* h : hex) {
    const std::string s(h);
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  }
  return out;
}

// `msg` with the byte at `offset` set to `value`.
std::string Patched(const char* msg, size_t offset, unsigned char value) {
  std::string b = Bytes({msg});
  b[offset] = static_cast<char>(value);
  return b;
}

IpPrefix Prefix(const char* text) {
  std::optional<IpPrefix> p = ParseRoutePrefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(IpPrefix());
}

// "3:256 2:64": ifindex and weight of each next hop, "-" for none, with
// "@gw" for a gateway.
std::string Hops(const KernelRoute& r) {
  std::string out;
  for (const KernelHop& h : r.hops) {
    if (!out.empty()) out += ' ';
    out += std::to_string(h.ifindex) + ":" +
           (h.weight ? std::to_string(*h.weight) : "-");
    if (!h.via.empty()) out += "@" + h.via;
  }
  return out;
}

TEST(ScanRouteDumpTest, RecordedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
    // nullptr: an error is expected.
    const char* hops;
    bool present = false;
    bool done = false;
  } cases[] = {
      {"the daemon's route among others",
       Bytes({kOtherTable, kLonger, kOurs, kMetric100, kOtherPrefix, kLocal,
              kDone}),
       "10.213.0.0/16", "3:256 2:64", true, true},
      {"other tables, prefixes and metrics only",
       Bytes({kOtherTable, kLonger, kMetric100, kOtherPrefix, kLocal, kDone}),
       "10.213.0.0/16", "", false, true},
      {"the /24 inside the subnet", Bytes({kOurs, kLonger, kDone}),
       "10.213.0.0/24", "3:-", true, true},
      {"an IPv6 route whose first bytes match an IPv4 subnet",
       Bytes({kIpv6, kDone}), "32.1.13.184/32", "", false, true},
      {"an IPv6 subnet at the kernel's IPv6 metric",
       Bytes({kOurs, kIpv6, kDone}), "2001:db8::/32", "3:-", true, true},
      {"a gateway route", Bytes({kGateway, kDone}), "10.213.0.0/16",
       "3:-@10.9.0.2", true, true},
      {"a lone next hop has no weight", Bytes({kLone, kDone}), "10.213.0.0/16",
       "3:-", true, true},
      {"next hops with a gateway", Bytes({kGatewayHops, kDone}),
       "10.213.0.0/16", "3:5@10.9.0.2 2:1", true, true},
      {"a part of a dump", Bytes({kOurs}), "10.213.0.0/16", "3:256 2:64", true,
       false},
      {"nothing yet", "", "10.213.0.0/16", "", false, false},
      {"the kernel refuses", Bytes({kRefused}), "10.213.0.0/16", nullptr},
      {"cut short", Bytes({kOurs}).substr(0, 80), "10.213.0.0/16", nullptr},
      {"a header without the route", Bytes({kOurs}).substr(0, 20),
       "10.213.0.0/16", nullptr},
      {"a route header cut short",
       Patched(kDone, 4, 24) /* NLMSG_DONE's 4 bytes as RTM_NEWROUTE */,
       "10.213.0.0/16", nullptr},
      {"a next hop longer than its attribute", Patched(kOurs, 68, 0x30),
       "10.213.0.0/16", nullptr},
      {"a next hop shorter than its header", Patched(kOurs, 68, 4),
       "10.213.0.0/16", nullptr},
      {"the multipath attribute overruns the message", Patched(kOurs, 64, 0x40),
       "10.213.0.0/16", nullptr},
      {"a destination of the wrong size", Patched(kOurs, 36, 6),
       "10.213.0.0/16", nullptr},
      {"an interface index of the wrong size", Patched(kLone, 44, 6),
       "10.213.0.0/16", nullptr},
      {"a gateway of the wrong size reads as unknown", Patched(kGateway, 44, 6),
       "10.213.0.0/16", "3:-@?", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteDump dump;
    Error err = ScanRouteDump(c.bytes, Prefix(c.prefix), dump);
    if (c.hops == nullptr) {
      EXPECT_TRUE(err.failed());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(dump.routes.size(), c.present ? 1u : 0u);
    if (c.present) {
      EXPECT_EQ(Hops(dump.routes[0]), c.hops);
    }
    EXPECT_EQ(dump.done, c.done);
  }
}

TEST(ScanRouteDumpTest, TheRefusalSaysWhy) {
  RouteDump dump;
  Error err = ScanRouteDump(Bytes({kRefused}), Prefix("10.213.0.0/16"), dump);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "netlink: route dump: Device or resource busy");
}

TEST(AnnouncementTest, RecordedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
    bool check;
  } cases[] = {
      {"the route deleted", Bytes({kDeleted}), "10.213.0.0/16", true},
      {"the route replaced", Bytes({kLone}), "10.213.0.0/16", true},
      {"the same prefix at another metric", Bytes({kMetric100}),
       "10.213.0.0/16", true},
      {"the same prefix in another table", Bytes({kOtherTable}),
       "10.213.0.0/16", false},
      {"another prefix in another table", Bytes({kOtherAnnounced}),
       "10.213.0.0/16", false},
      {"a longer prefix", Bytes({kLonger}), "10.213.0.0/16", false},
      {"an IPv6 route for an IPv4 subnet", Bytes({kIpv6Announced}),
       "10.213.0.0/16", false},
      {"an IPv6 route of an IPv6 subnet", Bytes({kIpv6Announced}),
       "2001:db9::/32", true},
      {"a link added or changed", Bytes({kNewLink}), "10.213.0.0/16", true},
      {"a link removed", Bytes({kDelLink}), "10.213.0.0/16", true},
      {"ours after others", Bytes({kOtherPrefix, kLocal, kDeleted}),
       "10.213.0.0/16", true},
      {"cut short: unknown, so checked", Bytes({kOtherPrefix}).substr(0, 40),
       "10.213.0.0/16", true},
      {"a malformed route of the prefix", Patched(kLone, 36, 6),
       "10.213.0.0/16", true},
      {"nothing", "", "10.213.0.0/16", false},
      {"neither a route nor a link", Bytes({kDone}), "10.213.0.0/16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnnouncementInterest watched;
    watched.links = {5};
    Announced a;
    ScanAnnouncements(c.bytes, Prefix(c.prefix), watched, a);
    EXPECT_EQ(a.check, c.check);
  }
}

// The slot holds every route of the prefix in the main table with TOS 0
// and the default metric, in the dump's order, with what tells its origin.
TEST(ScanRouteDumpTest, EveryRouteOfTheSlotWithItsOrigin) {
  RouteDump dump;
  ASSERT_TRUE(ScanRouteDump(Bytes({kLone, kMetric100, kOurs, kDone}),
                            Prefix("10.213.0.0/16"), dump)
                  .ok());
  ASSERT_EQ(dump.routes.size(), 2u);
  EXPECT_EQ(Hops(dump.routes[0]), "3:-");
  EXPECT_EQ(dump.routes[0].protocol, 3);  // boot: `ip route` by hand
  EXPECT_EQ(dump.routes[0].prefsrc, "");
  EXPECT_FALSE(dump.routes[0].mtu.has_value());
  const KernelRoute& ours = dump.routes[1];
  EXPECT_EQ(Hops(ours), "3:256 2:64");
  EXPECT_EQ(ours.type, RouteType::kUnicast);
  EXPECT_EQ(ours.protocol, 4);
  EXPECT_EQ(ours.prefsrc, "10.212.0.1");
  EXPECT_EQ(ours.mtu, 1200u);
  EXPECT_FALSE(ours.mtuLocked);
}

// Prefixes that are not whole octets, and a route of the prefix with
// another TOS after the daemon's: neither is in the slot.
TEST(ScanRouteDumpTest, OnlyTheSlotCounts) {
  // 10.208.0.0/12 (10.213.0.0 is inside it).
  std::string slash12 = Patched(kOurs, 17, 12);
  slash12[41] = static_cast<char>(0xd0);
  const std::string tos = Patched(kOurs, 19, 0x10);
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
    size_t routes;
  } cases[] = {
      {"a /12", slash12, "10.208.0.0/12", 1},
      {"the neighbouring /12 above", slash12, "10.224.0.0/12", 0},
      {"the neighbouring /12 below", slash12, "10.192.0.0/12", 0},
      {"the /12 read as a /16", slash12, "10.208.0.0/16", 0},
      {"TOS 0x10 after ours", Bytes({kOurs}) + tos, "10.213.0.0/16", 1},
      {"TOS 0x10 alone", tos, "10.213.0.0/16", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteDump dump;
    ASSERT_TRUE(ScanRouteDump(c.bytes, Prefix(c.prefix), dump).ok());
    ASSERT_EQ(dump.routes.size(), c.routes);
    if (c.routes == 1) {
      EXPECT_EQ(Hops(dump.routes[0]), "3:256 2:64");
    }
  }
}

// A netlink message of `type` with a payload and attributes.
std::string Message(uint16_t type, std::string payload,
                    std::vector<std::pair<uint16_t, std::string>> attrs = {}) {
  return testing::NetlinkMessage(type, payload, attrs);
}

std::string Link(uint16_t type, int index, const char* name) {
  struct ifinfomsg ifi = {};
  ifi.ifi_index = index;
  return Message(type,
                 std::string(reinterpret_cast<const char*>(&ifi), sizeof ifi),
                 {{IFLA_IFNAME, std::string(name) + '\0'}});
}

std::string Address(uint16_t type, int family) {
  struct ifaddrmsg ifa = {};
  ifa.ifa_family = static_cast<unsigned char>(family);
  return Message(type,
                 std::string(reinterpret_cast<const char*>(&ifa), sizeof ifa));
}

// What concerns the route: links by the interest, addresses of the family,
// and the names of deleted links whatever the interest.
TEST(AnnouncementTest, InterestTable) {
  AnnouncementInterest watched;
  watched.links = {3, 2};
  AnnouncementInterest everything;
  everything.everything = true;
  struct Case {
    const char* name;
    std::string bytes;
    const AnnouncementInterest& interest;
    bool check;
    std::vector<std::string> gone;
  } cases[] = {
      {"a watched link changed",
       Link(RTM_NEWLINK, 3, "lf.a"),
       watched,
       true,
       {}},
      {"another link changed",
       Link(RTM_NEWLINK, 9, "eth9"),
       watched,
       false,
       {}},
      {"another link deleted",
       Link(RTM_DELLINK, 9, "eth9"),
       watched,
       false,
       {"eth9"}},
      {"a watched link deleted, twice",
       Link(RTM_DELLINK, 2, "lf.b") + Link(RTM_DELLINK, 2, "lf.b"),
       watched,
       true,
       {"lf.b"}},
      {"any link during an outage",
       Link(RTM_NEWLINK, 9, "eth9"),
       everything,
       true,
       {}},
      {"an address added", Address(RTM_NEWADDR, AF_INET), watched, false, {}},
      {"an address added during an outage",
       Address(RTM_NEWADDR, AF_INET),
       everything,
       true,
       {}},
      {"an IPv6 address added during an outage",
       Address(RTM_NEWADDR, AF_INET6),
       everything,
       false,
       {}},
      {"an address removed", Address(RTM_DELADDR, AF_INET), watched, true, {}},
      {"a link message without its link",
       Message(RTM_NEWLINK, ""),
       watched,
       true,
       {}},
      // Only an IPv6 subnet's socket hears them: its route is made of
      // nexthop objects, and one deleted from the group changes the route
      // without a route announcement.
      {"a nexthop object deleted",
       Message(RTM_DELNEXTHOP, std::string(8, '\0')),
       watched,
       true,
       {}},
      {"a nexthop object changed",
       Message(RTM_NEWNEXTHOP, std::string(8, '\0')),
       watched,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Announced a;
    ScanAnnouncements(c.bytes, Prefix("10.213.0.0/16"), c.interest, a);
    EXPECT_EQ(a.check, c.check);
    EXPECT_EQ(a.linksGone, c.gone);
  }
}

// The real sockets, read-only: a prefix of TEST-NET-2 is in no table.
TEST(KernelRoutesTest, ReadsTheHostsMainTable) {
  Error err;
  std::unique_ptr<KernelRoutes> k = OpenKernelRoutes("198.51.100.0/24", &err);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(k, nullptr);
  EXPECT_GE(k->EventFd(), 0);
  for (int i = 0; i < 2; ++i) {
    std::vector<KernelRoute> r(1);
    ASSERT_TRUE(k->Read(r).ok());
    EXPECT_TRUE(r.empty());
  }
  std::unique_ptr<KernelRoutes> bad = OpenKernelRoutes("10.8/16", &err);
  EXPECT_EQ(bad, nullptr);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "'10.8/16' is not an address prefix");
  // The setting is the operator's, but its text ends up in a log line.
  bad = OpenKernelRoutes("10.8/16\n[lanefold] x", &err);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.text(), "'10.8/16\\x0a[lanefold] x' is not an address prefix");
}

// Each read names a hop's interface as it is named then: one renamed
// between reads is read under its new name. Real sockets in a network
// namespace of a child process of its own; needs root and a veth pair.
TEST(KernelRoutesTest, ReadsHopNamesAsTheyAreNow) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link add lf0 type veth peer name lf1 && "
                 "ip link set lf0 up && "
                 "ip route add 10.213.0.0/16 dev lf0"))
      return kNoNetns;
    Error err;
    std::unique_ptr<KernelRoutes> k = OpenKernelRoutes("10.213.0.0/16", &err);
    if (k == nullptr) return 3;
    auto dev = [&]() -> std::string {
      std::vector<KernelRoute> r;
      if (k->Read(r).failed() || r.size() != 1 || r[0].hops.size() != 1)
        return "?";
      return r[0].hops[0].dev;
    };
    if (dev() != "lf0") return 4;
    if (!ShellOk("ip link set lf0 down && ip link set lf0 name lf9 && "
                 "ip link set lf9 up && ip route add 10.213.0.0/16 dev lf9"))
      return 5;
    return dev() == "lf9" ? 0 : 6;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root, `ip` and veth";
  EXPECT_EQ(status, 0);
}

// Announcements lost to an overflow of the socket call for a check: a
// flood of other prefixes' routes fills it, and the loss of the route
// itself, announced after them, is among what was dropped. Real sockets in
// a network namespace of a child process of its own; needs root.
TEST(KernelRoutesTest, AnOverflowCallsForACheck) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link set lo up && ip route add 10.213.0.0/16 dev lo"))
      return kNoNetns;
    Error err;
    std::unique_ptr<KernelRoutes> k = OpenKernelRoutes("10.213.0.0/16", &err);
    if (k == nullptr) return 3;
    const int small = 4096;
    setsockopt(k->EventFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Nothing else has been announced yet.
    if (k->TakeEvents({}).check) return 4;
    std::string batch;
    for (int i = 0; i < 2000; ++i) {
      batch += "route add 10.100." + std::to_string(i / 250) + "." +
               std::to_string(i % 250) + "/32 dev lo\n";
    }
    FILE* f = popen("ip -batch - >/dev/null 2>&1", "w");
    if (f == nullptr) return 5;
    fputs(batch.c_str(), f);
    if (pclose(f) != 0) return 5;
    if (!ShellOk("ip route del 10.213.0.0/16")) return 5;
    return k->TakeEvents({}).check ? 0 : 6;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root and `ip`";
  EXPECT_EQ(status, 0);
}

// Any other failure to receive announcements (here the descriptor has
// become a file that is no socket) may hide one that mattered: it calls for
// a check too. In a network namespace of a child process of its own, where
// nothing else is announced; needs root.
TEST(KernelRoutesTest, AnyOtherReceiveErrorCallsForACheck) {
  const int status = InOwnNetns([] {
    Error err;
    std::unique_ptr<KernelRoutes> k = OpenKernelRoutes("10.213.0.0/16", &err);
    if (k == nullptr) return 3;
    if (k->TakeEvents({}).check) return 4;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, k->EventFd()) < 0) return 5;
    close(null);
    return k->TakeEvents({}).check ? 0 : 6;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lanefold
