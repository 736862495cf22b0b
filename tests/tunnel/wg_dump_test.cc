#include "tunnel/wg_dump.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace lanefold {
namespace {

// One interface line and one peer line of a dump.
std::string Ifc(const std::string& name) {
  return name + "\tPRIV=\tPUB=\t51820\toff\n";
}
std::string Peer(const std::string& name, const std::string& ips,
                 const std::string& handshake) {
  return name + "\tPEER=\t(none)\t10.210.1.2:51820\t" + ips + "\t" + handshake +
         "\t100\t200\toff\n";
}

TEST(WgDumpTest, Tunnels) {
  struct Case {
    const char* name;
    std::string dump;
    const char* tunnel;
    bool listed;
    std::string probe;
    std::optional<int64_t> handshake;
  };
  const std::string two = Ifc("wg.a") + Peer("wg.a", "10.1.0.2/32", "1700") +
                          Ifc("wg.b") +
                          Peer("wg.b", "10.2.0.2/32,10.8.0.0/16", "1800");
  const std::string a_peer = Peer("wg.a", "10.1.0.2/32", "5");
  const Case cases[] = {
      {"one peer", two, "wg.a", true, "10.1.0.2", 1700},
      {"second tunnel, wider ranges skipped", two, "wg.b", true, "10.2.0.2",
       1800},
      {"absent tunnel", two, "wg.c", false, "", std::nullopt},
      {"empty dump", "", "wg.a", false, "", std::nullopt},
      {"two single hosts in order",
       Ifc("wg.a") + Peer("wg.a", "10.1.0.3/32,10.1.0.2/32", "5"), "wg.a", true,
       "10.1.0.3\n10.1.0.2", 5},
      {"IPv6 /32 counts like the shell's suffix test",
       Ifc("wg.a") + Peer("wg.a", "fd00::/32", "5"), "wg.a", true, "fd00::", 5},
      {"no allowed IPs", Ifc("wg.a") + Peer("wg.a", "(none)", "5"), "wg.a",
       true, "", 5},
      {"no peer", Ifc("wg.a"), "wg.a", true, "", std::nullopt},
      {"handshake 0 is none", Ifc("wg.a") + Peer("wg.a", "10.1.0.2/32", "0"),
       "wg.a", true, "10.1.0.2", std::nullopt},
      {"handshake not a number",
       Ifc("wg.a") + Peer("wg.a", "10.1.0.2/32", "12x"), "wg.a", true,
       "10.1.0.2", std::nullopt},
      {"two peers: addresses of both, no handshake",
       Ifc("wg.a") + Peer("wg.a", "10.1.0.2/32", "5") +
           Peer("wg.a", "10.1.0.3/32", "6"),
       "wg.a", true, "10.1.0.2\n10.1.0.3", std::nullopt},
      {"negative handshake used",
       Ifc("wg.a") + Peer("wg.a", "10.1.0.2/32", "-5"), "wg.a", true,
       "10.1.0.2", -5},
      // Cut and malformed listings.
      {"cut inside the last peer line", Ifc("wg.a") + a_peer.substr(0, 20),
       "wg.a", false, "", std::nullopt},
      {"cut after a complete field: only that tunnel lost", two + "wg.c\tPRIV",
       "wg.b", true, "10.2.0.2", 1800},
      {"cut inside the name: every tunnel it may name is lost", two + "wg.",
       "wg.b", false, "", std::nullopt},
      {"final line feed missing",
       Ifc("wg.a") + a_peer.substr(0, a_peer.size() - 1), "wg.a", false, "",
       std::nullopt},
      {"peer line with a field too few",
       Ifc("wg.a") + "wg.a\tPEER=\t(none)\tx\t10.1.0.2/32\t5\t1\t2\n", "wg.a",
       false, "", std::nullopt},
      {"peer line before its interface line",
       Peer("wg.a", "10.1.0.2/32", "5") + Ifc("wg.a"), "wg.a", false, "",
       std::nullopt},
      {"peer line of another tunnel inside a section",
       Ifc("wg.a") + Peer("wg.b", "10.2.0.2/32", "5") + Ifc("wg.b"), "wg.b",
       false, "", std::nullopt},
      {"tunnel listed twice", two + Ifc("wg.a"), "wg.a", false, "",
       std::nullopt},
      {"a line without tab voids the whole listing", two + "garbage\n", "wg.a",
       false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WgDump dump = ParseWgDump(c.dump);
    auto it = dump.find(std::string_view(c.tunnel));
    ASSERT_EQ(it != dump.end(), c.listed);
    if (!c.listed) continue;
    EXPECT_EQ(it->second.probe, c.probe);
    EXPECT_EQ(it->second.handshake, c.handshake);
  }
}

TEST(WgDumpTest, OtherTunnelsSurviveABadSection) {
  const WgDump dump = ParseWgDump(Ifc("wg.a") + "wg.a\tshort\n" + Ifc("wg.b") +
                                  Peer("wg.b", "10.2.0.2/32", "7"));
  EXPECT_EQ(dump.count("wg.a"), 0u);
  ASSERT_EQ(dump.count("wg.b"), 1u);
  EXPECT_EQ(dump.at("wg.b").probe, "10.2.0.2");
}

// `wg show <ifc> dump`: the listing's lines without the leading name, read
// to the same entry as the listing gives.
TEST(WgShowDumpTest, OneInterfacesDump) {
  const std::string head = "PRIV\tPUB\t51820\toff\n";
  auto peer = [](const std::string& ips, const std::string& hs) {
    return "KEY\t(none)\t192.0.2.1:51820\t" + ips + "\t" + hs + "\t0\t0\toff\n";
  };
  struct Case {
    const char* name;
    std::string out;
    bool read;
    std::string probe;
    std::optional<int64_t> handshake;
  } cases[] = {
      {"one peer", head + peer("10.8.255.2/32,10.8.0.0/16", "1700000000"), true,
       "10.8.255.2", 1700000000},
      {"no handshake yet", head + peer("10.8.255.2/32", "0"), true,
       "10.8.255.2", std::nullopt},
      {"a peer with no allowed IPs", head + peer("(none)", "5"), true, "", 5},
      {"IPv6 /128 counts as single-host",
       head + peer("fd00::2/128,fd00::/64", "5"), true, "fd00::2", 5},
      {"two peers: both addresses, no handshake",
       head + peer("10.8.255.3/32", "5") + peer("10.8.255.2/32", "6"), true,
       "10.8.255.3\n10.8.255.2", std::nullopt},
      {"no peer", head, true, "", std::nullopt},
      {"cut: no final line feed", head + "KEY\t(none)", false, "",
       std::nullopt},
      {"empty", "", false, "", std::nullopt},
      {"the all-dump form is not this one",
       "wg.a\t" + head + "wg.a\t" + peer("10.8.255.2/32", "5"), false, "",
       std::nullopt},
      {"a peer line short of a field", head + "KEY\t(none)\tx\t10.8.255.2/32\n",
       false, "", std::nullopt},
      {"an allowed IP that is no prefix", head + peer("10.8.255/32", "5"),
       false, "", std::nullopt},
      {"a handshake that is no number", head + peer("10.8.255.2/32", "soon"),
       false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WgDevice> dev = ParseWgShowDump(c.out);
    ASSERT_EQ(dev.has_value(), c.read);
    if (!c.read) continue;
    const WgDumpTunnel t = TunnelFromDevice(*dev, true);
    EXPECT_EQ(t.probe, c.probe);
    EXPECT_EQ(t.handshake, c.handshake);
  }
}

// The outcome rules over peers however read: /128 only when asked for (the
// shell probes keep /32), the handshake only from exactly one peer with a
// time.
TEST(WgShowDumpTest, TheOutcomeRules) {
  auto prefix = [](const char* text) { return *ParseRoutePrefix(text); };
  const WgPeer v4{"A", {prefix("10.8.255.2/32"), prefix("10.8.0.0/16")}, 7};
  const WgPeer v6{"B", {prefix("fd00::2/128"), prefix("fd00::/64")}, 0};
  const WgPeer none{"C", {}, 9};
  struct Case {
    const char* name;
    WgDevice dev;
    bool v6_hosts;
    std::string probe;
    std::optional<int64_t> handshake;
  } cases[] = {
      {"v4 and v6, both counted",
       {{v4, v6}},
       true,
       "10.8.255.2\nfd00::2",
       std::nullopt},
      {"v6 not counted", {{v6}}, false, "", std::nullopt},
      {"one peer, its handshake", {{v4}}, false, "10.8.255.2", 7},
      {"one peer without a single-host IP keeps its handshake",
       {{none}},
       true,
       "",
       9},
      {"no peer", {}, true, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WgDumpTunnel t = TunnelFromDevice(c.dev, c.v6_hosts);
    EXPECT_EQ(t.probe, c.probe);
    EXPECT_EQ(t.handshake, c.handshake);
  }
}

TEST(WgShowDumpTest, TheCommandQuotesTheName) {
  EXPECT_EQ(WgShowDumpCommand("wg.a"), "timeout 1 wg show wg.a dump");
  EXPECT_EQ(WgShowDumpCommand("wg.a;x"), "timeout 1 wg show 'wg.a;x' dump");
}

}  // namespace
}  // namespace lanefold
