// IP addresses and address prefixes, as the host's tools write them: one
// address type for the pinger, the kernel's route and the settings, and one
// prefix type for the remote subnet. Parsing and printing are pure.
#ifndef LANEFOLD_HOST_IP_ADDRESS_H_
#define LANEFOLD_HOST_IP_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanefold {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes = {};  // the first 4 for IPv4
  bool operator==(const IpAddress&) const = default;
};

// The address's family: AF_INET or AF_INET6.
int AddressFamily(const IpAddress& addr);
// The address's length in bytes: 4 or 16.
size_t AddressSize(const IpAddress& addr);

// The whole text as one numeric IPv4 or IPv6 address; nothing else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The address of `family` (AF_INET or AF_INET6) in `len` bytes at `data`, as
// the kernel sends it; nothing for another family or length.
std::optional<IpAddress> AddressFromBytes(int family, const void* data,
                                          size_t len);

// The address as `ip` writes it: "10.8.0.1", "fd00::1".
std::string AddressText(const IpAddress& addr);

// An address and a prefix length: a network, or a host when the length is
// the whole address.
struct IpPrefix {
  IpAddress addr;
  int len = 0;
};

// "a.b.c.d/n" or an IPv6 prefix; a bare address is a host prefix. The
// length is read as `ip` reads it: a leading 0 makes it octal ("016" is
// 14), "0x" hexadecimal. Nothing when the text is not an address prefix.
std::optional<IpPrefix> ParseRoutePrefix(std::string_view text);

// The prefix as `ip` writes it: "10.8.0.0/16".
std::string PrefixText(const IpPrefix& prefix);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_IP_ADDRESS_H_
