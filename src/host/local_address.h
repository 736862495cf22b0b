// Whether an address is this host's own: the kernel would deliver a packet
// sent to it here (its route's type is local), so a ping of it is answered
// by the host itself, whatever interface it is sent out of. A tunnel whose
// probe address is one of these would read as up with a round trip of
// nothing while every packet through it may be lost, so the probes refuse
// such an address (tunnel/probe_text.h).
//
// The answer comes from a route lookup over rtnetlink (RTM_GETROUTE for
// the address, as `ip route get` asks it), which knows every address of
// every interface, and local routes added by hand, with no dump of them.
// RtnlLocalAddresses keeps each answer for a second on the injected clock,
// so a tunnel probed many times a second costs one lookup a second, and an
// address given to or taken from an interface counts within a second. A
// lookup waits for the kernel's answer up to the netlink floor's
// (host/netlink.h) query bound; an address the kernel answers an error for
// (no route to it) is not local, and a lookup that gets no answer tells
// nothing. Reading the answer is a pure function over its bytes.
//
// Thread rules: an RtnlLocalAddresses belongs to the thread that calls it
// (the worker); LocalFromAnswer is safe from any thread.
#ifndef LANEFOLD_HOST_LOCAL_ADDRESS_H_
#define LANEFOLD_HOST_LOCAL_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "host/ip_address.h"
#include "host/netlink.h"

namespace lanefold {

class LocalAddresses {
 public:
  virtual ~LocalAddresses() = default;
  // Whether `addr` is this host's own; nothing when that cannot be told.
  virtual std::optional<bool> IsLocal(const IpAddress& addr) = 0;
};

// What one received answer to a route lookup says: a route of type local
// (RTN_LOCAL) is the host's own address, any other route is not, and
// neither is an address the kernel answers an error for (no route to it:
// ENETUNREACH, or a prohibit route's error); nothing for bytes that cannot
// be read or hold no route.
std::optional<bool> LocalFromAnswer(std::string_view bytes);

class RtnlLocalAddresses : public LocalAddresses {
 public:
  explicit RtnlLocalAddresses(Clock& clock) : clock_(clock) {}
  std::optional<bool> IsLocal(const IpAddress& addr) override;

 private:
  std::optional<bool> Ask(const IpAddress& addr);

  Clock& clock_;
  struct Kept {
    IpAddress addr;
    int64_t askedNs = 0;
    std::optional<bool> local;
  };
  // A few: the addresses the tunnels are probed at, each kept for a second.
  std::vector<Kept> kept_;
  // Kept between lookups unless one failed.
  std::optional<NetlinkSocket> query_;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_LOCAL_ADDRESS_H_
