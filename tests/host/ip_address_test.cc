/*
 * Fixes which texts and raw bytes become an address or a route prefix, and how both are written
 * back. A single address must be the whole text, while a prefix may leave out its length or give
 * it in octal or hex. Refused input yields an empty optional, which the tables mark with a null
 * text or family 0; their loops check for it before they use the value.
 */
#include "host/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "test_util.h"

namespace lanefold {
namespace {

TEST(IpAddressTest, ParseIpAddress) {
  EXPECT_TRUE(ParseIpAddress("10.1.0.2").has_value());
  EXPECT_FALSE(ParseIpAddress("10.1.0.2").value().v6);
  EXPECT_TRUE(ParseIpAddress("fd00::").value().v6);
  for (const char* bad : {"", "10.1.0", "10.1.0.2 ", "10.1.0.2\n10.1.0.3",
                          "host.example", "10.1.0.2/32", "fd00::/32"}) {
    EXPECT_FALSE(ParseIpAddress(bad).has_value()) << testing::Bytes(bad);
  }
  // The view spans the eight characters of a valid address, a NUL and an 'x'. A parser that
  // stopped at the NUL, as C string functions do, would wrongly accept it.
  EXPECT_FALSE(ParseIpAddress(std::string_view("10.1.0.2\0x", 10)));
}

// The kernel's bytes of an address of either family, written as `ip`
// writes it; a length that does not fit the family is no address.
TEST(IpAddressTest, FromKernelBytes) {
  const unsigned char v4[4] = {10, 9, 0, 2};
  // The other bytes start as zero, so with the last one set to 1 this is fd00::1.
  unsigned char v6[16] = {0xfd};
  v6[15] = 1;
  struct Case {
    int family;
    const void* data;
    size_t len;
    const char* want;  // nullptr: no address
  } cases[] = {
      {AF_INET, v4, 4, "10.9.0.2"}, {AF_INET6, v6, 16, "fd00::1"},
      {AF_INET, v4, 3, nullptr},    {AF_INET, v6, 16, nullptr},
      {AF_INET6, v4, 4, nullptr},   {AF_UNSPEC, v4, 4, nullptr},
      {AF_UNSPEC, v4, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A null want cannot be made into a string, so those rows get a text of their own.
    SCOPED_TRACE(c.want ? c.want : "no address");
    std::optional<IpAddress> a = AddressFromBytes(c.family, c.data, c.len);
    ASSERT_EQ(a.has_value(), c.want != nullptr);
    if (!a) continue;
    EXPECT_EQ(AddressFamily(*a), c.family);
    EXPECT_EQ(AddressText(*a), c.want);
    // Parsing the text must give the same value as the kernel's bytes, so addresses from either
    // source can be compared.
    EXPECT_EQ(ParseIpAddress(c.want), a);
  }
}

// The length follows C's number prefixes: 016 is octal, 8 + 6 = 14, and 0x10 is 16, while 08 is
// refused because 8 is no octal digit. An address without a length gets the full 32 or 128 bits,
// and one bit more than that is refused. Short forms such as 10.8/16 and the word "default" are
// not prefixes here.
TEST(ParseRoutePrefixTest, Table) {
  struct Case {
    const char* text;
    int family;  // 0: not a prefix
    int len;
  } cases[] = {
      {"10.8.0.0/16", AF_INET, 16},
      {"10.8.0.1", AF_INET, 32},
      {"0.0.0.0/0", AF_INET, 0},
      {"2001:db8::/32", AF_INET6, 32},
      {"::1", AF_INET6, 128},
      {"10.8.0.0/016", AF_INET, 14},
      {"10.8.0.0/0x10", AF_INET, 16},
      {"10.8.0.0/08", 0, 0},
      {"10.8.0.0/33", 0, 0},
      {"2001:db8::/129", 0, 0},
      {"10.8.0.0/", 0, 0},
      {"10.8.0.0/+8", 0, 0},
      {"10.8.0.0/16 ", 0, 0},
      {"10.8/16", 0, 0},
      {"default", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IpPrefix> p = ParseRoutePrefix(c.text);
    ASSERT_EQ(p.has_value(), c.family != 0);
    if (!p) continue;
    EXPECT_EQ(AddressFamily(p->addr), c.family);
    EXPECT_EQ(p->len, c.len);
  }
}

// What the kernel writes back for a prefix: the length in decimal, the
// address in its shortest form, host bits as given.
TEST(ParseRoutePrefixTest, WrittenAsTheKernelWritesIt) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"10.8.0.0/16", "10.8.0.0/16"},           {"10.8.0.0/016", "10.8.0.0/14"},
      {"10.8.0.0/0x10", "10.8.0.0/16"},         {"10.8.0.1", "10.8.0.1/32"},
      {"2001:0db8:0000::/32", "2001:db8::/32"}, {"10.8.1.0/16", "10.8.1.0/16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IpPrefix> p = ParseRoutePrefix(c.text);
    // Ends the test on a refused text, since the next line dereferences the result.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(PrefixText(*p), c.want);
  }
}

}  // namespace
}  // namespace lanefold
