#include "tunnel/probe_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"

namespace lanefold {
namespace {

TEST(ProbeCommandsTest, TemplatesByteForByte) {
  const std::string link = LinkCheckCommand("wg0");
  const std::string allowed = AllowedIpsCommand("wg0");
  const std::string hs = HandshakeCommand("wg0");
  const std::string ping = PingCommand("wg0", "10.1.0.2");
  EXPECT_EQ(link, "ip link show wg0 up >/dev/null 2>&1");
  EXPECT_EQ(allowed,
            "for ip in $(wg show wg0 allowed-ips 2> /dev/null); do [[ \"$ip\" "
            "== */32 ]] && echo ${ip%/32} || echo -n ''; done");
  EXPECT_EQ(hs,
            "{ wg show wg0 latest-handshakes 2>/dev/null || echo '_ 0'; } | "
            "awk '{print $2}'");
  EXPECT_EQ(ping,
            "{ ping -n -I wg0 -c1 -W 1 10.1.0.2 2> /dev/null || echo ''; } | "
            "sed -n 's/.*time=\\([0-9.]\\+\\) ms.*/\\1/p'");
}

TEST(ProbeCommandsTest, HostileNamesAreQuoted) {
  EXPECT_EQ(LinkCheckCommand("a;b"), "ip link show 'a;b' up >/dev/null 2>&1");
  EXPECT_EQ(PingCommand("x", "1.2.3.4;reboot").find(";reboot "),
            std::string::npos);
}

TEST(OutputTextTest, OnlyOneLineFeedRemoved) {
  EXPECT_EQ(OutputText("a\n"), "a");
  EXPECT_EQ(OutputText("a\n\n"), "a\n");
  EXPECT_EQ(OutputText("a\r\n"), "a\r");
  EXPECT_EQ(OutputText(" a "), " a ");
  EXPECT_EQ(OutputText(""), "");
}

TEST(ParseMillisecondsTest, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"12", 12.0}, {"12.5", 12.5}, {"12.", 12.0}, {".5", 0.5},
      {"", {}},     {".", {}},      {"1.2.3", {}}, {"1\n2", {}},
      {" 1", {}},   {"1e3", {}},    {"-1", {}},    {"1,5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMilliseconds(c.text), c.want);
  }
  EXPECT_EQ(ParseMilliseconds(std::string(400, '9')),
            std::numeric_limits<double>::infinity());
  std::optional<double> tiny =
      ParseMilliseconds("." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
}

TEST(MeanMicrosecondsTest, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(MeanMicroseconds(23.4 + 24.1, 2), 23750);
  EXPECT_EQ(MeanMicroseconds(9.3e15, 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MeanMicroseconds(-9.3e15, 1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MeanMicroseconds(INFINITY, 1), std::numeric_limits<int64_t>::max());
}

// Both probes average through the one function and keep their own figures:
// the shell's milliseconds go through double arithmetic (1.005 ms is a hair
// below it, so two of them give 1004 us), the echoes' whole microseconds
// give their integer mean.
TEST(MeanMicrosecondsTest, EachUnitKeepsItsFigures) {
  struct Case {
    double sum;
    int count;
    double unit_us;
    int64_t want;
  } cases[] = {
      {1.005 + 1.005, 2, 1000, 1004},
      {0.5, 1, 1000, 500},
      {2011, 2, 1, 1005},
      {2010, 2, 1, 1005},
      {7, 3, 1, 2},
      {9'007'199'254'740'990, 2, 1, 4'503'599'627'370'495},
      {0, 2, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MeanMicroseconds(c.sum, c.count, c.unit_us), c.want)
        << c.sum << " / " << c.count << " in " << c.unit_us << " us";
  }
}

TEST(HandshakeAgeTest, WrapsInsteadOfOverflowing) {
  EXPECT_EQ(HandshakeAge(1'700'000'010, 1'700'000'000), 10);
  EXPECT_EQ(HandshakeAge(1'700'000'000, 1'700'000'010), -10);
  EXPECT_EQ(HandshakeAge(1'700'000'000, std::numeric_limits<int64_t>::min()),
            static_cast<int64_t>(1'700'000'000ULL + (1ULL << 63)));
}

TEST(ProbeTargetTest, LowestIpv4WhateverTheListingOrder) {
  struct Case {
    const char* name;
    const char* probe;
    const char* want;
  } cases[] = {
      {"empty", "", ""},
      {"one", "10.1.0.2", "10.1.0.2"},
      {"lowest first", "10.1.0.2\n10.1.0.3", "10.1.0.2"},
      {"lowest last", "10.1.0.3\n10.1.0.2", "10.1.0.2"},
      {"lowest in the middle", "10.1.0.9\n10.1.0.2\n10.1.0.5", "10.1.0.2"},
      // As numbers, not as text: "10.1.0.10" sorts before "10.1.0.9" as
      // text, and "9.0.0.1" after "10.0.0.1".
      {"numeric last octet", "10.1.0.10\n10.1.0.9", "10.1.0.9"},
      {"numeric first octet", "10.0.0.1\n9.0.0.1", "9.0.0.1"},
      {"high octets", "192.168.255.255\n192.168.0.1", "192.168.0.1"},
      {"same address twice", "10.1.0.2\n10.1.0.2", "10.1.0.2"},
      {"IPv4 beats a first IPv6", "fd00::\n10.1.0.3", "10.1.0.3"},
      {"not an address is passed over", "10.1.0.3;reboot\n10.1.0.4",
       "10.1.0.4"},
      {"no IPv4: the first line", "fd00::\nfc00::", "fd00::"},
      {"nothing parses: the first line", "x\ny", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeTarget(c.probe), c.want);
  }
}

// The addresses whose answer would not come from the tunnel's peer: the
// unspecified address and a loopback address (this host answers), an
// address of this host (asked of the reader, and only when the others did
// not already refuse it), a multicast address (no one peer). An address
// the reader cannot tell about, and text that is no address, are pinged.
TEST(ProbeRefusalTest, Table) {
  struct Case {
    const char* target;
    const char* want;
    bool asked;  // the reader was asked
  } cases[] = {
      {"0.0.0.0", "0.0.0.0 is the unspecified address", false},
      {"::", ":: is the unspecified address", false},
      {"127.0.0.1", "127.0.0.1 is a loopback address", false},
      {"127.200.0.9", "127.200.0.9 is a loopback address", false},
      {"::1", "::1 is a loopback address", false},
      {"224.0.0.1", "224.0.0.1 is a multicast address", false},
      {"239.255.255.255", "239.255.255.255 is a multicast address", false},
      {"ff02::1", "ff02::1 is a multicast address", false},
      {"10.8.0.1", "10.8.0.1 is an address of this host", true},
      {"fd08::1", "fd08::1 is an address of this host", true},
      {"10.1.0.2", "", true},
      {"0.0.0.1", "", true},
      {"128.0.0.1", "", true},
      {"223.255.255.255", "", true},
      {"240.0.0.1", "", true},
      {"::2", "", true},
      {"fe80::1", "", true},
      {"fd00::", "", true},
      {"10.1.0", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::FakeLocalAddresses local;
    local.addresses = {"10.8.0.1", "fd08::1"};
    EXPECT_EQ(ProbeRefusal(c.target, &local), c.want);
    EXPECT_EQ(local.lookups, c.asked ? 1 : 0);
    // Without a reader, or one that cannot tell, an address of this host
    // passes; the others are refused all the same.
    const std::string static_want =
        std::string_view(c.want).find("of this host") == std::string::npos
            ? c.want
            : "";
    EXPECT_EQ(ProbeRefusal(c.target, nullptr), static_want);
    local.unknown = true;
    EXPECT_EQ(ProbeRefusal(c.target, &local), static_want);
  }
}

}  // namespace
}  // namespace lanefold
