/*
 * Converts IP addresses and prefixes between text, raw bytes and the structs that hold them, with
 * no state kept between calls. The v6 flag alone decides family, byte count and longest prefix, so
 * it has to be right before AddressSize or AddressFamily is asked. A prefix is split at its first
 * slash: the address part goes through ParseIpAddress, the length is read here digit by digit.
 */
#include "host/ip_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace lanefold {

int AddressFamily(const IpAddress& addr) {
  return addr.v6 ? AF_INET6 : AF_INET;
}

size_t AddressSize(const IpAddress& addr) { return addr.v6 ? 16 : 4; }

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string and stops at nothing but the end.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != text.npos)
    return std::nullopt;
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::optional<IpAddress> AddressFromBytes(int family, const void* data,
                                          size_t len) {
  IpAddress a;
  // Set ahead of the check below, since AddressSize reads it to tell which length to expect.
  a.v6 = family == AF_INET6;
  if ((family != AF_INET && family != AF_INET6) || len != AddressSize(a))
    return std::nullopt;
  std::memcpy(a.bytes.data(), data, len);
  return a;
}

std::string AddressText(const IpAddress& addr) {
  // The "?" is what the caller gets if inet_ntop fails.
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AddressFamily(addr), addr.bytes.data(), text, sizeof text);
  return text;
}

std::optional<IpPrefix> ParseRoutePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<IpAddress> addr = ParseIpAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  IpPrefix p;
  p.addr = *addr;
  const int max = static_cast<int>(AddressSize(p.addr)) * 8;
  p.len = max;
  if (slash != std::string_view::npos) {
    // As `ip` reads it (strtoul with base 0): "016" is octal 14, "0x10" is
    // 16. Signs and blanks, which strtoul would pass, are not a length.
    std::string_view len = text.substr(slash + 1);
    int base = 10;
    // A bare "0x" falls to the octal branch, where 'x' is refused as a digit.
    if (len.size() > 2 && len[0] == '0' && (len[1] == 'x' || len[1] == 'X')) {
      base = 16;
      len.remove_prefix(2);
    } else if (len.size() > 1 && len[0] == '0') {
      base = 8;
      len.remove_prefix(1);
    }
    // Four digits at most keep value within 0xffff, so the int cannot overflow before the range
    // check.
    if (len.empty() || len.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : len) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      // Refuses "08" too, as 8 is no octal digit.
      if (digit < 0 || digit >= base) return std::nullopt;
      value = value * base + digit;
    }
    if (value > max) return std::nullopt;
    p.len = value;
  }
  return p;
}

std::string PrefixText(const IpPrefix& prefix) {
  return AddressText(prefix.addr) + "/" + std::to_string(prefix.len);
}

}  // namespace lanefold
