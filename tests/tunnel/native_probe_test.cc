#include "tunnel/native_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeClock;
using testing::FakeLinkReader;
using testing::FakePinger;
using testing::ReadFile;

// A reader that gives `entry` for every tunnel.
struct EntryReader : testing::FakeWireGuardReader {
  explicit EntryReader(std::optional<WgDumpTunnel> entry) {
    handler = [entry](const std::string&) { return entry; };
  }
};

TEST(NativeProbeTest, Readings) {
  struct Case {
    const char* name;
    bool link;
    std::optional<WgDumpTunnel> entry;
    std::vector<std::optional<int64_t>> answers;  // one per echo
    ProbeReading want;
    int echoes;
    const char* target = nullptr;  // LANEFOLD_PROBE_TARGET
    const char* pinged = "10.1.0.2";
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
      {"no single-host address, a probe target: the target is pinged",
       true,
       WgDumpTunnel{"", 1'700'000'000 - 30},
       {7, 9},
       {true, true, 30, 8},
       2,
       "192.0.2.7",
       "192.0.2.7"},
      {"a single-host address beats the probe target",
       true,
       a,
       {7, 9},
       {true, true, 30, 8},
       2,
       "192.0.2.7"},
      {"unreadable: no address even with a probe target",
       true,
       std::nullopt,
       {},
       {true, false, -1, -1},
       0,
       "192.0.2.7"},
      {"an IPv6 probe target",
       true,
       WgDumpTunnel{"", std::nullopt},
       {4, 4},
       {true, true, -1, 4},
       2,
       "fd00::7",
       "fd00::7"},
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
    EntryReader wg(c.entry);
    std::optional<IpAddress> target;
    if (c.target != nullptr) target = ParseIpAddress(c.target);
    const ProbeReading r =
        NativeProbe("wg.a", wg, links, pinger, clock, target);
    // A missing link is all there is to know: WireGuard is not asked.
    EXPECT_EQ(wg.reads.size(), c.link ? 1u : 0u);
    for (const std::string& e : pinger.echoes)
      EXPECT_EQ(e, std::string("wg.a ") + c.pinged);
    // The log names the address pinged.
    if (c.echoes > 0) {
      EXPECT_EQ(r.target, c.pinged);
    }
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
  EntryReader wg(WgDumpTunnel{"10.1.0.3\n10.1.0.2", 1});
  const ProbeReading r =
      NativeProbe("wg.a", wg, links, pinger, clock, std::nullopt);
  EXPECT_EQ(r.target, "10.1.0.2");  // the address an operator is shown
  EXPECT_EQ(pinger.echoes,
            (std::vector<std::string>{"wg.a 10.1.0.2", "wg.a 10.1.0.2"}));
  EXPECT_EQ(pinger.waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                    std::chrono::seconds(1)}));
}

// The address to ping is looked at before any echo, whichever address it
// is (the peer's, or the operator's probe target), probed waited for or on
// the loop: a refused one gets none, and the reading says why.
TEST(NativeProbeTest, ARefusedAddressGetsNoEcho) {
  struct Case {
    const char* name;
    WgDumpTunnel entry;
    const char* target;  // LANEFOLD_PROBE_TARGET; nullptr: none
    const char* refused;
  } cases[] = {
      {"the peer's address is this host's",
       {"10.8.0.1", 5},
       nullptr,
       "10.8.0.1 is an address of this host"},
      {"the peer's address is a loopback one",
       {"127.0.0.1", 5},
       nullptr,
       "127.0.0.1 is a loopback address"},
      {"a multicast probe target",
       {"", 5},
       "224.0.0.1",
       "224.0.0.1 is a multicast address"},
      {"a probe target of this host",
       {"", 5},
       "fd08::1",
       "fd08::1 is an address of this host"},
      {"the peer's address", {"10.1.0.2", 5}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeLinkReader links;
    links.links = {"wg.a"};
    testing::FakeLocalAddresses local;
    local.addresses = {"10.8.0.1", "fd08::1"};
    EntryReader wg(c.entry);
    std::optional<IpAddress> target;
    if (c.target != nullptr) target = ParseIpAddress(c.target);
    const int echoes = *c.refused == '\0' ? sampleCount : 0;

    FakePinger pinger;
    const ProbeReading r = NativeProbe("wg.a", wg, links, pinger, clock, target,
                                       Cadence(), &local);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_TRUE(r.hasAddress);
    EXPECT_EQ(r.age, 1'700'000'000 - 5);
    EXPECT_EQ(static_cast<int>(pinger.echoes.size()), echoes);

    FakePinger loop_pinger;
    EventLoop loop(*SystemClock());
    LoopProbes probes(loop, wg, links, loop_pinger, clock, target, Cadence(),
                      &local);
    std::optional<ProbeReading> got;
    probes.Start("wg.a", [&got](const ProbeReading& p) { got = p; });
    while (!got) loop.RunOnce(true);
    EXPECT_EQ(got->refused, c.refused);
    EXPECT_EQ(static_cast<int>(loop_pinger.echoes.size()), echoes);
  }
}

// The link's state gives a down tunnel's reason: an interface that is
// administratively down (only native probes can tell) is "interface down",
// one that is missing "no such interface", whatever the pings did.
TEST(NativeProbeTest, AnAdministrativelyDownInterfaceHasAReasonOfItsOwn) {
  struct Case {
    const char* name;
    bool exists, down;
    std::optional<int64_t> answer;
    ProbeOutcome want;
    const char* reason;
  } cases[] = {
      {"up, no answer", true, false, std::nullopt, ProbeOutcome::kNoAnswer,
       "no ping answered"},
      {"down, no answer", true, true, std::nullopt,
       ProbeOutcome::kInterfaceDown, "interface down"},
      {"down, yet answered", true, true, 5, ProbeOutcome::kAnswered,
       "coming up"},
      {"missing", false, false, 5, ProbeOutcome::kNoInterface,
       "no such interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeLinkReader links;
    if (c.exists) links.links = {"wg.a"};
    if (c.down) links.down = {"wg.a"};
    FakePinger pinger;
    pinger.handler = [&](const std::string&, const IpAddress&) {
      return c.answer;
    };
    EntryReader wg(WgDumpTunnel{"10.1.0.2", 1});
    const ProbeReading p =
        NativeProbe("wg.a", wg, links, pinger, clock, std::nullopt);
    // The pings are sent either way, as the shell probes send them.
    EXPECT_EQ(pinger.echoes.size(), c.exists ? 2u : 0u);
    RouteInferface r{.Interface = "wg.a"};
    const ProbeOutcome seen = ApplyReading(r, p);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(ReasonName(TunnelReasonKind(r, seen)), c.reason);
    EXPECT_FALSE(r.Up);
  }
}

// Probes on one loop: a tunnel whose WireGuard's control socket never
// answers holds back only its own probe, while the other tunnel's probe,
// started after it, reads its socket, pings and is in. Once that process is
// gone, the hung probe ends too: read with wg show, which fails here.
TEST(LoopProbesTest, ASilentControlSocketHoldsBackOnlyItsOwnTunnel) {
  testing::TempDir dir;
  auto hung = std::make_unique<testing::FakeUapiServer>(dir.path(), "wg.h", "",
                                                        /*silent=*/true);
  testing::FakeUapiServer answering(
      dir.path(), "wg.a",
      "public_key=b8\nlast_handshake_time_sec=1700000000\n"
      "allowed_ip=10.1.0.2/32\nerrno=0\n\n");
  testing::LogCapture log;
  testing::FakeRunner runner(
      [](const std::string&) { return testing::Fail("exit status 1"); });
  // A bound no test run reaches: only the process's end ends the read.
  HostWireGuardReader wg(runner, dir.path(), std::chrono::minutes(10));
  FakeLinkReader links;
  links.links = {"wg.a", "wg.h"};
  FakePinger pinger;
  pinger.handler = [](const std::string&, const IpAddress&) {
    return std::optional<int64_t>(5000);
  };
  EventLoop loop(*SystemClock());
  LoopProbes probes(loop, wg, links, pinger, *SystemClock(), std::nullopt);
  std::map<std::string, ProbeReading> got;
  for (const char* ifc : {"wg.h", "wg.a"}) {
    probes.Start(ifc, [&got, ifc](const ProbeReading& p) { got[ifc] = p; });
    // Never within Start.
    EXPECT_TRUE(got.empty());
  }
  while (got.count("wg.a") == 0) loop.RunOnce(true);
  EXPECT_EQ(got.count("wg.h"), 0u);
  EXPECT_TRUE(got["wg.a"].hasAddress);
  EXPECT_EQ(got["wg.a"].target, "10.1.0.2");
  EXPECT_EQ(got["wg.a"].rtt, 5000);
  EXPECT_EQ(pinger.echoes,
            (std::vector<std::string>{"wg.a 10.1.0.2", "wg.a 10.1.0.2"}));
  EXPECT_TRUE(runner.commands.empty());

  hung.reset();
  while (got.count("wg.h") == 0) loop.RunOnce(true);
  EXPECT_TRUE(got["wg.h"].linkUp);
  EXPECT_FALSE(got["wg.h"].hasAddress);
  EXPECT_EQ(runner.commands,
            std::vector<std::string>{WgShowDumpCommand("wg.h")});
}

// The real kernel: the loopback interface exists in every namespace, and
// answers echoes to its own addresses.
TEST(NativeHostTest, LinkReaderAgainstTheKernel) {
  RtnlLinkReader links;
  EXPECT_TRUE(links.LinkExists("lo"));
  EXPECT_EQ(links.Link("lo"), LinkState::kUp);
  EXPECT_FALSE(links.LinkExists("lf-none.x"));
  EXPECT_FALSE(links.LinkExists(""));
  EXPECT_FALSE(links.LinkExists(std::string(200, 'a')));
  EXPECT_FALSE(links.LinkExists("l o"));
  EXPECT_EQ(links.Link("lf-none.x"), LinkState::kMissing);
}

// A fresh network namespace's loopback is administratively down. Needs
// root (or user namespaces) for the namespace; the child reports through
// its exit status.
TEST(NativeHostTest, LinkReaderSeesAnInterfaceThatIsDown) {
  const int status = testing::InOwnNetns([] {
    RtnlLinkReader links;
    return links.Link("lo") == LinkState::kDown ? 0 : 1;
  });
  if (status == testing::kNoNetns) GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(status, 0);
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

// The pinger keeps its socket bound to the interface between echoes; an
// interface deleted and made again under the same name is another one, and
// the next echo goes out through it all the same. Needs root for the
// namespace and `ip` for the veth pair; the child reports through its exit
// status.
TEST(NativeHostTest, PingerKeepsItsSocketAndFollowsAnInterfaceMadeAgain) {
  const int status = testing::InOwnNetns([] {
    const char* make =
        "ip link add lf0 type veth peer name lf1 && "
        "ip addr add 10.9.9.1/24 dev lf0 && ip link set lf0 up && "
        "ip link set lf1 up";
    // Echoes to the host's own address come back through the loopback.
    if (!testing::ShellOk("ip link set lo up") || !testing::ShellOk(make))
      return 78;
    IcmpPinger pinger;
    const IpAddress own = ParseIpAddress("10.9.9.1").value();
    const auto wait = std::chrono::seconds(2);
    if (!pinger.Echo("lf0", own, wait) || !pinger.Echo("lf0", own, wait))
      return 1;
    if (pinger.kept() != 1) return 2;
    if (!testing::ShellOk("ip link del lf0") || !testing::ShellOk(make))
      return 78;
    if (!pinger.Echo("lf0", own, wait)) return 3;
    if (pinger.kept() != 1) return 4;
    return 0;
  });
  if (status == testing::kNoNetns) GTEST_SKIP() << "no network namespace";
  if (status == 78) GTEST_SKIP() << "no veth pair (ip, veth)";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lanefold
