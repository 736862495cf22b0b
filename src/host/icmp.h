// ICMP echo through one interface, as `ping -I <interface>` sends it: the
// echo request and the test of whether a packet answers it, both pure, and
// Pinger, the interface that sends one request and waits for its answer.
//
// An answer counts only when it is an echo reply (code 0) from the address
// the request went to, with the request's identifier and sequence number and
// the request's payload (a random cookie per request), and only when it
// comes within the wait: anything else is no answer, never a success.
//
// IcmpPinger opens one socket per request: an unprivileged ICMP datagram
// socket where net.ipv4.ping_group_range allows it, else a raw socket
// (CAP_NET_RAW). The socket is bound to the interface (SO_BINDTODEVICE),
// which needs no capability since Linux 5.7 (CAP_NET_RAW before); a socket
// that cannot be bound sends nothing, and the echo counts as unanswered.
// Each call has its own socket, so calls from several threads at once are
// safe; each blocks for up to its wait.
#ifndef LANEFOLD_HOST_ICMP_H_
#define LANEFOLD_HOST_ICMP_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/ip_address.h"

namespace lanefold {

struct EchoId {
  uint16_t id = 0;
  uint16_t seq = 0;
  std::array<uint8_t, 8> cookie = {};
};

// The echo request as sent (ICMP header and payload, checksum filled in;
// for IPv6 the kernel fills the checksum).
std::string EchoRequest(bool v6, const EchoId& e);

// Whether `icmp` (an ICMP message, without IP header) from `from` answers
// the request `e` that went to `to`.
bool EchoReplyMatches(const IpAddress& to, const EchoId& e,
                      const IpAddress& from, std::string_view icmp);

// The ICMP message inside an IPv4 packet as a raw socket reads it; empty
// when the packet is too short or not ICMP.
std::optional<std::string_view> Ipv4IcmpPayload(std::string_view packet);

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Sends one echo request to `dst` out of interface `ifc` and waits up to
  // `wait` for its answer. Returns the round-trip time in whole
  // microseconds, or empty when no answer came (or nothing could be sent).
  virtual std::optional<int64_t> Echo(const std::string& ifc,
                                      const IpAddress& dst,
                                      std::chrono::milliseconds wait) = 0;
};

class IcmpPinger : public Pinger {
 public:
  std::optional<int64_t> Echo(const std::string& ifc, const IpAddress& dst,
                              std::chrono::milliseconds wait) override;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_ICMP_H_
