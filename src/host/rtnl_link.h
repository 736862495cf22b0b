// The link check read from the kernel over rtnetlink: whether the host has a
// network interface of that name (or alternative name), which is exactly
// when `ip link show <name> up` exits with status 0. That command succeeds
// with empty output for an interface that exists but is down; the daemon
// relies on its exit status alone, and so does this.
//
// RtnlLinkReader opens one netlink socket per call, so calls from several
// threads at once are safe.
#ifndef LANEFOLD_HOST_RTNL_LINK_H_
#define LANEFOLD_HOST_RTNL_LINK_H_

#include <string>

namespace lanefold {

class LinkReader {
 public:
  virtual ~LinkReader() = default;
  virtual bool LinkExists(const std::string& ifc) = 0;
};

class RtnlLinkReader : public LinkReader {
 public:
  bool LinkExists(const std::string& ifc) override;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_RTNL_LINK_H_
