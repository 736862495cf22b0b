/*
 * Checks how echo requests are built, which received messages count as their replies, and how an
 * IPv4 header is taken off the front of an ICMP message. Replies are made from EchoRequest's own
 * output by changing its type byte, so the matching table needs no recorded packets. Its refused
 * rows alter an accepted message or its source, which ties a failure to the altered part.
 */
#include "host/icmp.h"

#include <gtest/gtest.h>

namespace lanefold {
namespace {

IpAddress Addr(const char* text) { return ParseIpAddress(text).value(); }

// The reply a peer sends to `request`: the same message with the reply type
// (the checksum is not looked at on receipt).
std::string ReplyTo(std::string request, bool v6) {
  request[0] = static_cast<char>(v6 ? 129 : 0);
  return request;
}

TEST(IcmpTest, RequestChecksumIsValid) {
  EchoId e{0x1234, 7, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string m = EchoRequest(false, e);
  // Eight bytes of ICMP header and the eight bytes of cookie. The loop below reads bytes in pairs,
  // so it relies on this even size.
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(m[0]), 8);
  // The one's complement sum over a message with its checksum is 0xFFFF.
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2)
    sum += (static_cast<uint8_t>(m[i]) << 8) | static_cast<uint8_t>(m[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  // Only the type is checked for IPv6: an ICMPv6 checksum also covers a pseudo-header with the
  // addresses, which EchoRequest is not given.
  EXPECT_EQ(static_cast<uint8_t>(EchoRequest(true, e)[0]), 128);
}

TEST(IcmpTest, ReplyMatching) {
  const EchoId e{0x1234, 7, {1, 2, 3, 4, 5, 6, 7, 8}};
  const IpAddress to4 = Addr("10.1.0.2");
  const IpAddress to6 = Addr("fd00::2");
  const std::string good4 = ReplyTo(EchoRequest(false, e), false);
  const std::string good6 = ReplyTo(EchoRequest(true, e), true);
  // Takes the message by value, so good4 stays intact for the other rows.
  auto with = [](std::string m, size_t at, char c) {
    m[at] = c;
    return m;
  };
  struct Case {
    const char* name;
    IpAddress to;
    IpAddress from;
    std::string icmp;
    bool match;
  };
  // Byte 1 is the code, byte 5 lies in the identifier, byte 7 in the sequence number, and byte 15
  // ends the cookie (8 becomes 9). The row cut to 12 bytes keeps only half of the cookie.
  const Case cases[] = {
      {"IPv4 reply", to4, to4, good4, true},
      {"IPv6 reply", to6, to6, good6, true},
      {"wrong source", to4, Addr("10.1.0.3"), good4, false},
      {"IPv6 source for IPv4 request", to4, to6, good4, false},
      {"wrong identifier", to4, to4, with(good4, 5, 0x35), false},
      {"wrong sequence", to4, to4, with(good4, 7, 8), false},
      {"wrong cookie", to4, to4, with(good4, 15, 9), false},
      {"echo request looped back", to4, to4, EchoRequest(false, e), false},
      {"IPv4 reply type on IPv6", to6, to6,
       ReplyTo(EchoRequest(true, e), false), false},
      {"nonzero code", to4, to4, with(good4, 1, 1), false},
      {"cut short", to4, to4, good4.substr(0, 12), false},
      {"empty", to4, to4, "", false},
      {"longer payload still matches", to4, to4, good4 + "extra", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EchoReplyMatches(c.to, e, c.from, c.icmp), c.match);
  }
}

TEST(IcmpTest, Ipv4HeaderStripped) {
  std::string header(20, '\0');
  // Version 4 and a header length of 5 words, 5 * 4 = 20 bytes.
  header[0] = 0x45;
  header[9] = 1;  // ICMP
  EXPECT_EQ(Ipv4IcmpPayload(header + "abc"),
            std::optional<std::string_view>("abc"));
  std::string options = header + std::string(4, '\0');
  // Six words make a 24-byte header: stripping a fixed 20 would leave four zero bytes before
  // "abc".
  options[0] = 0x46;
  EXPECT_EQ(Ipv4IcmpPayload(options + "abc"),
            std::optional<std::string_view>("abc"));
  std::string udp = header;
  udp[9] = 17;
  EXPECT_FALSE(Ipv4IcmpPayload(udp + "abc"));
  // One byte less than the smallest IPv4 header.
  EXPECT_FALSE(Ipv4IcmpPayload(header.substr(0, 19)));
  std::string short_ihl = header;
  // Four words are 16 bytes, below the minimum of 20, so the length is refused although the packet
  // holds that many.
  short_ihl[0] = 0x44;
  EXPECT_FALSE(Ipv4IcmpPayload(short_ihl + "abc"));
  std::string long_ihl = header;
  long_ihl[0] = 0x4F;  // 60 bytes of header in a 23-byte packet
  EXPECT_FALSE(Ipv4IcmpPayload(long_ihl + "abc"));
}

}  // namespace
}  // namespace lanefold
