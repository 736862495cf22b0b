// ICMP echo through one interface, as `ping -I <interface>` sends it: the
// echo request and the test of whether a packet answers it, both pure, and
// Pinger, the interface that sends one request and waits for its answer.
//
// An answer counts only when it is an echo reply (code 0) from the address
// the request went to, with the request's identifier and sequence number and
// the request's payload (a random cookie per request), and only when it
// comes within the wait: anything else is no answer, never a success.
//
// IcmpPinger keeps one socket per interface and address family open
// between echoes: an unprivileged ICMP datagram socket where
// net.ipv4.ping_group_range allows it, else a raw socket (CAP_NET_RAW),
// bound to the interface (SO_BINDTODEVICE, which needs no capability since
// Linux 5.7, CAP_NET_RAW before). A socket that cannot be bound sends
// nothing, and the echo counts as unanswered. A kept socket whose send
// fails (its interface was deleted, perhaps made again) is replaced by a
// fresh one at once; one not used for a minute is closed. Start sends a
// probe's echoes and returns: their answers are read on an event loop, with
// the worker's other descriptors, so any number of tunnels are probed at
// once without a thread each. A round-trip time is taken from the kernel's
// receive time of the answer, so a loop busy with other work when the
// answer comes does not lengthen it.
//
// Thread rules: Start runs on the thread of the loop it is given, which
// later runs `done` there; the loop must not run its echoes after the
// pinger is gone. Echo and Echoes block, on a loop of their own, and may be
// called from several threads at once (each echo takes its socket out
// while it waits).
#ifndef LANEFOLD_HOST_ICMP_H_
#define LANEFOLD_HOST_ICMP_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/kept_pool.h"
#include "base/scoped_fd.h"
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
  // `count` echo requests, each waiting up to `wait` from its own sending:
  // each element is one's round-trip time or empty. Here they go one after
  // another through Echo; a pinger may send them all at once.
  virtual std::vector<std::optional<int64_t>> Echoes(
      const std::string& ifc, const IpAddress& dst, int count,
      std::chrono::milliseconds wait) {
    std::vector<std::optional<int64_t>> rtts;
    for (int i = 0; i < count; ++i) rtts.push_back(Echo(ifc, dst, wait));
    return rtts;
  }
  using EchoesDone = std::function<void(std::vector<std::optional<int64_t>>)>;
  // Echoes without blocking: `done` runs on `loop`'s thread with what
  // Echoes would return, once, and never within this call. Here it is
  // Echoes, its result handed over at the loop's next turn.
  virtual void Start(EventLoop& loop, const std::string& ifc,
                     const IpAddress& dst, int count,
                     std::chrono::milliseconds wait, EchoesDone done) {
    loop.Soon([rtts = Echoes(ifc, dst, count, wait), done = std::move(done)] {
      done(rtts);
    });
  }
};

class IcmpPinger : public Pinger {
 public:
  std::optional<int64_t> Echo(const std::string& ifc, const IpAddress& dst,
                              std::chrono::milliseconds wait) override;
  // Start, waited for on a loop of its own.
  std::vector<std::optional<int64_t>> Echoes(
      const std::string& ifc, const IpAddress& dst, int count,
      std::chrono::milliseconds wait) override;
  // Sends the requests back to back and reads their answers as they come:
  // the peer's WireGuard and the loop wake once for them rather than once
  // each.
  void Start(EventLoop& loop, const std::string& ifc, const IpAddress& dst,
             int count, std::chrono::milliseconds wait,
             EchoesDone done) override;

  // How many sockets are kept open now.
  size_t kept() const { return kept_.size(); }

 private:
  struct EchoSocket {
    ScopedFd fd;
    bool raw = false;
    // The identifier of its echoes: the datagram socket's port, or chosen
    // at random for a raw one.
    uint16_t id = 0;
  };

  // An echo sent and not yet answered: when, on the monotonic clock and on
  // the wall clock (which the kernel's receive times are on).
  struct Pending {
    size_t index = 0;
    EchoId e;
    int64_t sent = 0;
    int64_t sentWall = 0;
  };
  // A probe's echoes on their way.
  struct Flight;

  static Error Open(const std::string& ifc, bool v6, EchoSocket& out);
  // Reads the answers that have come; ends the flight when none is left
  // pending.
  void Read(EventLoop& loop, const std::shared_ptr<Flight>& f);
  // Hands the round-trip times over and keeps the socket.
  void End(EventLoop& loop, const std::shared_ptr<Flight>& f);

  // Keyed "<interface>/4" and "<interface>/6".
  KeptPool<EchoSocket> kept_{4096, std::chrono::minutes(1)};
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_ICMP_H_
