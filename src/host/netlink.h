// The netlink floor every reader of the kernel shares (the route reader, the
// link check, and a generic-netlink reader next): one socket type, a request
// builder, a bounded receive, and one loop that reads the answer to a
// request, so that sequence and port checks, the kernel's error and done
// messages and the receive bound are written once.
//
// An answer is read message by message: messages of another sequence or
// port (the late answer to an earlier request that ran out of time) are
// passed over, datagrams that did not come from the kernel too. A dump ends
// with NLMSG_DONE, another request with its one message; an NLMSG_ERROR,
// a dump the kernel marks interrupted (NLM_F_DUMP_INTR) and bytes that are
// not whole messages end it with an error. The scan of received bytes is a
// pure function, so recorded and hand-built answers can test it; the
// messages themselves are the caller's to read.
//
// Thread rules: a NetlinkSocket belongs to one thread at a time; the scan is
// safe from any thread.
#ifndef LANEFOLD_HOST_NETLINK_H_
#define LANEFOLD_HOST_NETLINK_H_

#include <linux/netlink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/kept_pool.h"
#include "base/scoped_fd.h"

namespace lanefold {

// The receive buffer: large enough for any one datagram of a dump (the
// kernel fills no more than 32 KiB at a time).
inline constexpr size_t kNetlinkBufferSize = 32768;

// How long a query waits for the kernel's answer. The kernel answers at
// once; the bound only keeps a thread from waiting for ever.
inline constexpr std::chrono::milliseconds kNetlinkQueryBound{5000};

// One netlink request: the header, the family's header and attributes.
class NetlinkRequest {
 public:
  // A request of `type` with the flags NLM_F_REQUEST and `flags`.
  NetlinkRequest(uint16_t type, uint16_t flags);
  NetlinkRequest(const NetlinkRequest&) = delete;
  NetlinkRequest& operator=(const NetlinkRequest&) = delete;

  // The family's fixed header of `size` bytes after the netlink header,
  // zeroed; call it once, before any attribute. Valid until the next call
  // to the request.
  void* PutHeader(size_t size);
  void PutU32(uint16_t type, uint32_t value);
  void PutU16(uint16_t type, uint16_t value);
  // A string attribute with its terminating zero.
  void PutString(uint16_t type, const std::string& value);
  // An attribute of `len` bytes at `data` (an address).
  void PutBytes(uint16_t type, const void* data, size_t len);

  bool dump() const;
  // The request as sent; the sequence number is the socket's to set.
  nlmsghdr* message();
  // Whether every attribute fitted; a request that overflowed is not sent.
  bool whole() const { return whole_; }

 private:
  std::vector<char> buf_;
  bool whole_ = true;
};

// What an answer is checked against and how its errors read.
struct NetlinkAnswer {
  // The request's sequence number and the socket's port id; a message of
  // another is passed over. Empty: any (for recorded bytes).
  std::optional<uint32_t> seq;
  std::optional<uint32_t> portid;
  // What the request reads, for error texts: with "route", "netlink: a
  // route message is cut short" and "netlink: route dump: <why>" ("route
  // request" for a request that is not a dump).
  std::string_view subject = "netlink";
  bool dump = true;
};

// The bytes hold whole netlink messages and nothing else.
bool WholeNetlinkMessages(std::string_view bytes);

// Calls `on_message` for each message of received bytes (announcements,
// which no answer loop reads), in order; false, calling nothing, when they
// are not whole messages.
bool ForEachNetlinkMessage(
    std::string_view bytes,
    const std::function<void(const nlmsghdr& message)>& on_message);

// Reads one message of the answer; an error ends the answer with it.
using NetlinkMessageFn = std::function<Error(const nlmsghdr& message)>;

// Reads one received buffer of the answer: each message of it to
// `on_message`, `done` set once the answer is complete (what follows in the
// buffer is passed over). An error for bytes that are not whole messages,
// for the kernel's error (an acknowledgement, error 0, ends the answer
// without one), for an interrupted dump and for what `on_message` returns.
Error ScanNetlinkAnswer(std::string_view bytes, const NetlinkAnswer& answer,
                        const NetlinkMessageFn& on_message, bool& done);

// How a socket is opened.
struct NetlinkOptions {
  int protocol = NETLINK_ROUTE;
  // Multicast groups to join (RTMGRP_*): a socket for announcements.
  uint32_t groups = 0;
  // Receives return at once when nothing has come (announcements).
  bool nonblocking = false;
  // NETLINK_GET_STRICT_CHK: the kernel filters dumps by the request's
  // header. Older kernels without it answer unfiltered; asked for, not
  // required.
  bool strictCheck = false;
  // The longest a receive waits; zero for no bound.
  std::chrono::milliseconds receiveBound{0};
};

// One netlink socket: opened and bound, closed when it goes away.
class NetlinkSocket {
 public:
  NetlinkSocket() = default;
  NetlinkSocket(NetlinkSocket&&) = default;
  NetlinkSocket& operator=(NetlinkSocket&&) = default;

  // Opens and binds a socket (port id chosen by the kernel).
  static Error Open(const NetlinkOptions& options, NetlinkSocket& out);
  // A socket kept in `kept` (any will do: kept under ""), else one opened
  // with `options`.
  static Error TakeOrOpen(KeptPool<NetlinkSocket>& kept,
                          const NetlinkOptions& options, NetlinkSocket& out);
  // Gives the socket back to `kept` unless it is broken (then it closes).
  void GiveBack(KeptPool<NetlinkSocket>& kept);

  int fd() const { return fd_.get(); }
  uint32_t portid() const { return portid_; }

  // Receives one datagram from the kernel: `bytes` then views it (in a
  // buffer of the socket's, valid until the next receive). Returns 0 or the
  // errno value: EAGAIN when nothing has come (or the bound passed), ENOBUFS
  // when the kernel dropped datagrams, ENOSPC for a datagram larger than the
  // buffer. Interrupted receives are retried; datagrams from elsewhere than
  // the kernel passed over.
  int Receive(std::string_view& bytes);

  // Sends `request` with the next sequence number and reads its answer to
  // the end, each message to `on_message`. Errors read "netlink: send: ",
  // "netlink: receive: " and as ScanNetlinkAnswer's with `subject`.
  Error Query(NetlinkRequest& request, std::string_view subject,
              const NetlinkMessageFn& on_message);

  // Whether a send or a receive of a query failed: the socket may then
  // hold a late answer or none, and is not kept for another query. (An
  // error the kernel answered with leaves it whole.)
  bool broken() const { return broken_; }

 private:
  ScopedFd fd_;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  bool broken_ = false;
  // Mapped at the first receive, apart from the heap, and never filled by
  // the daemon: only the pages the kernel writes an answer into are ever
  // resident, so a socket kept for short answers holds one page of it, not
  // 32 KiB (nor leaves the heap's pages touched when it goes).
  struct Unmap {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Unmap> buf_;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_NETLINK_H_
