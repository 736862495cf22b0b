/*
 * Checks how the text of wg show for one interface becomes the probe addresses and handshake of a
 * tunnel. ParseWgShowDump reads the text into a WgDevice or refuses it whole, and TunnelFromDevice
 * reduces that device to a WgDumpTunnel. The first test takes both steps; the second builds
 * devices by hand, so the outcome rules are checked apart from the parser.
 */
#include "tunnel/wg_dump.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace lanefold {
namespace {

// `wg show <ifc> dump`, read to the tunnel's entry.
TEST(WgShowDumpTest, OneInterfacesDump) {
  const std::string head = "PRIV\tPUB\t51820\toff\n";
  // A peer line has eight tab-separated fields; only the two that reach the result, allowed IPs
  // and handshake, vary here.
  auto peer = [](const std::string& ips, const std::string& hs) {
    return "KEY\t(none)\t192.0.2.1:51820\t" + ips + "\t" + hs + "\t0\t0\toff\n";
  };
  struct Case {
    const char* name;
    std::string out;
    // False means no device at all, not a partial one. A text without its last line feed counts as
    // cut, so it is refused rather than read as a shorter list.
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
    // Stops before the dereference below when a text that should be read was refused.
    ASSERT_EQ(dev.has_value(), c.read);
    if (!c.read) continue;
    const WgDumpTunnel t = TunnelFromDevice(*dev);
    EXPECT_EQ(t.probe, c.probe);
    EXPECT_EQ(t.handshake, c.handshake);
  }
}

// The outcome rules over peers however read: every single-host allowed IP
// (IPv4 /32, IPv6 /128) in the peers' order, the handshake only from
// exactly one peer with a time other than 0.
TEST(WgShowDumpTest, TheOutcomeRules) {
  // Dereferenced unchecked, so each text passed in has to be a valid prefix.
  auto prefix = [](const char* text) { return *ParseRoutePrefix(text); };
  const WgPeer v4{"A", {prefix("10.8.255.2/32"), prefix("10.8.0.0/16")}, 7};
  const WgPeer v6{"B", {prefix("fd00::2/128"), prefix("fd00::/64")}, 0};
  const WgPeer none{"C", {}, 9};
  // The higher address comes first, so sorting anywhere on the way would change the result.
  const WgPeer two_hosts{
      "D", {prefix("10.1.0.3/32"), prefix("10.1.0.2/32")}, -5};
  struct Case {
    const char* name;
    WgDevice dev;
    std::string probe;
    std::optional<int64_t> handshake;
  } cases[] = {
      {"v4 and v6, both counted",
       {{v4, v6}},
       "10.8.255.2\nfd00::2",
       std::nullopt},
      {"one peer, its handshake", {{v4}}, "10.8.255.2", 7},
      {"a handshake of 0 is none", {{v6}}, "fd00::2", std::nullopt},
      {"two single hosts of one peer in its order, a negative time used",
       {{two_hosts}},
       "10.1.0.3\n10.1.0.2",
       -5},
      {"one peer without a single-host IP keeps its handshake",
       {{none}},
       "",
       9},
      {"no peer", {}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WgDumpTunnel t = TunnelFromDevice(c.dev);
    EXPECT_EQ(t.probe, c.probe);
    EXPECT_EQ(t.handshake, c.handshake);
  }
}

TEST(WgShowDumpTest, TheCommandQuotesTheName) {
  // The timeout ends wg after one second if it hangs. A dot needs no quotes, but a semicolon would
  // end the command, so only the second name is quoted.
  EXPECT_EQ(WgShowDumpCommand("wg.a"), "timeout 1 wg show wg.a dump");
  EXPECT_EQ(WgShowDumpCommand("wg.a;x"), "timeout 1 wg show 'wg.a;x' dump");
}

}  // namespace
}  // namespace lanefold
