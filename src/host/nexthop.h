// The kernel's nexthop objects, read in-process over rtnetlink (the netlink
// floor, host/netlink.h): the route to an IPv6 subnet is made of them, and
// the daemon must know, before it changes any, which ids are taken and by
// what, so that it reuses the objects it made, makes new ones only at free
// ids, and leaves every object of another origin as it is.
//
// A read is one dump of every object (the kernel cannot filter by id), of
// which only those with an id in the caller's range are kept; the receive
// is bounded as every query of the floor is. The parser is a pure function
// over received bytes, so recorded and hand-built answers can test it; a
// malformed dump is an error (nothing is known), never fewer objects.
//
// Thread rules: a NexthopReader belongs to the thread that uses it (the
// worker); the parser is safe from any thread.
#ifndef LANEFOLD_HOST_NEXTHOP_H_
#define LANEFOLD_HOST_NEXTHOP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lanefold {

// One member of a nexthop group: the member's id and its weight (1 to 256
// as `ip` takes it; the kernel keeps it less one).
struct NexthopMember {
  uint32_t id = 0;
  int weight = 1;
  bool operator==(const NexthopMember& o) const {
    return id == o.id && weight == o.weight;
  }
};

// One nexthop object as the kernel holds it.
struct KernelNexthop {
  uint32_t id = 0;
  // Who made it: the protocol given to `ip nexthop add ... proto`, 0 when
  // none was.
  int protocol = 0;
  // AF_INET6 for an IPv6 next hop, AF_INET for IPv4, AF_UNSPEC for a group.
  int family = 0;
  // A group: its members in the kernel's order; `members` is empty for a
  // single next hop.
  bool group = false;
  std::vector<NexthopMember> members;
  // A single next hop: its device's index (0: none) and name (resolved by
  // the reader; "#<index>" when the index names no device), its gateway as
  // text (empty: a device alone), and the kinds that carry no device of
  // their own.
  int ifindex = 0;
  std::string dev;
  std::string via;
  bool blackhole = false;
  bool fdb = false;
  // Anything else the object holds that a device-only next hop does not
  // (an encapsulation, a resilient group's buckets).
  bool other = false;
  // A resilient group (also `other`): its count of buckets and its idle
  // timer in hundredths of a second, as the kernel reports them.
  bool resilient = false;
  uint32_t buckets = 0;
  uint32_t idleTimer = 0;
};

// What a dump has said so far; one dump may take several receives.
struct NexthopDump {
  bool done = false;
  // The objects with ids in the range asked for, in the kernel's order.
  std::vector<KernelNexthop> objects;
};

// Reads one received buffer of a nexthop dump into `dump`, keeping the
// objects with ids from `lo` to `hi`, messages of any sequence and port
// (recorded bytes; the reader's socket checks its own). An error for bytes
// that are not well-formed nexthop messages and for an error the kernel
// answered; `dump` is then meaningless. Device names are left empty.
Error ScanNexthopDump(std::string_view bytes, uint32_t lo, uint32_t hi,
                      NexthopDump& dump);

class NexthopReader {
 public:
  virtual ~NexthopReader() = default;
  // Every object with an id from `lo` to `hi`, device names resolved. An
  // error when they cannot be read: then nothing is known about them.
  virtual Error Read(uint32_t lo, uint32_t hi,
                     std::vector<KernelNexthop>& objects) = 0;
  // The index of the interface named `name`; 0 when there is none.
  virtual int LinkIndex(const std::string& name) = 0;
};

// The reader over rtnetlink; it opens a socket for each read (reads come
// only with a change of the route).
std::unique_ptr<NexthopReader> NewNexthopReader();

}  // namespace lanefold

#endif  // LANEFOLD_HOST_NEXTHOP_H_
