// The link check read from the kernel over rtnetlink: whether the host has a
// network interface of that name (or alternative name), which is exactly
// when `ip link show <name> up` exits with status 0. That command succeeds
// with empty output for an interface that exists but is down; the daemon
// relies on its exit status alone, and so does the check. The same answer
// also tells whether the interface is administratively up (IFF_UP), which
// the native probes report as a reason of its own.
//
// RtnlLinkReader asks over netlink sockets of the netlink floor
// (host/netlink.h) that it keeps open between calls, one taken out per
// call, so calls from several threads at once are safe; each waits for the
// kernel's answer up to the floor's query bound, and a call that gets none
// finds the link missing (and its socket is closed). Reading the answer is
// a pure function over its bytes.
#ifndef LANEFOLD_HOST_RTNL_LINK_H_
#define LANEFOLD_HOST_RTNL_LINK_H_

#include <string>
#include <string_view>

#include "base/kept_pool.h"
#include "host/netlink.h"

namespace lanefold {

enum class LinkState {
  kMissing,  // no such interface: the link check fails
  kDown,     // it exists but is administratively down (no IFF_UP)
  kUp,
};

class LinkReader {
 public:
  virtual ~LinkReader() = default;
  virtual LinkState Link(const std::string& ifc) = 0;
  // The link check: the interface exists, up or not.
  bool LinkExists(const std::string& ifc) {
    return Link(ifc) != LinkState::kMissing;
  }
};

// The link as one received answer to a link request says: an RTM_NEWLINK
// is the interface (up by its flags), an error (ENODEV, or any other) or
// bytes that cannot be read leave it missing.
LinkState LinkFromAnswer(std::string_view bytes);

class RtnlLinkReader : public LinkReader {
 public:
  LinkState Link(const std::string& ifc) override;

 private:
  // Any socket serves any interface: kept under "", a few for the probes
  // that ask at the same moment.
  KeptPool<NetlinkSocket> kept_{8, std::chrono::minutes(1)};
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_RTNL_LINK_H_
