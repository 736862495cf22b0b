// The link check read from the kernel over rtnetlink: whether the host has a
// network interface of that name (or alternative name), which is exactly
// when `ip link show <name> up` exits with status 0. That command succeeds
// with empty output for an interface that exists but is down; the daemon
// relies on its exit status alone, and so does the check. The same answer
// also tells whether the interface is administratively up (IFF_UP), which
// the native probes report as a reason of its own.
//
// RtnlLinkReader asks the kernel once for a link it has not seen, and from
// then on keeps its state from the kernel's announcements of links (a socket
// joined to their group), which it reads, without waiting, before each
// answer: the kernel queues an announcement before the change that caused
// it returns, so what is read is never older than a request's answer would
// be, and a probe costs one receive instead of a request. A link is kept by
// its index, so a rename or a deletion announced forgets its old name;
// announcements of links not kept are passed over. Announcements lost to an
// overflow of the socket, or bytes that cannot be read, forget every link
// kept; a name not kept (a missing link, an alternative name) is asked for
// each time. Without the announcements' socket every call asks. A request
// waits for the kernel's answer up to the netlink floor's (host/netlink.h)
// query bound, and one that gets none finds the link missing. Reading the
// answer and the announcements are pure functions over their bytes.
//
// Thread rules: an RtnlLinkReader belongs to the thread that calls it (the
// worker); LinkFromAnswer and LinkTable are safe from any thread.
#ifndef LANEFOLD_HOST_RTNL_LINK_H_
#define LANEFOLD_HOST_RTNL_LINK_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The name a link message (RTM_NEWLINK, RTM_DELLINK) carries, viewing its
// bytes; none when it carries none. False when the message or its
// attributes cannot be read.
bool ReadLinkName(const nlmsghdr& message,
                  std::optional<std::string_view>& name);

// The links a reader keeps: by index, the name and whether up, as the
// kernel last said.
class LinkTable {
 public:
  // Reads one link message: an RTM_NEWLINK sets its link when kept, or when
  // `add` (an answer to a request); an RTM_DELLINK forgets it. Other
  // messages, and link messages too short to read, are passed over.
  void Apply(const nlmsghdr& message, bool add);
  // Applies each message of received announcements; forgets every link
  // when the bytes are not whole messages.
  void ApplyAnnouncements(std::string_view bytes);
  // The kept link that has this name; none when no link kept has it.
  std::optional<LinkState> Find(std::string_view name) const;
  void Clear() { links_.clear(); }

 private:
  struct Link {
    int index = 0;
    std::string name;
    bool up = false;
  };
  // A few: the tunnels asked about.
  std::vector<Link> links_;
};

class RtnlLinkReader : public LinkReader {
 public:
  LinkState Link(const std::string& ifc) override;

 private:
  // Opens the announcements' socket if need be and applies what has come;
  // false when there is no such socket.
  bool Watch();
  LinkState Ask(const std::string& ifc, bool keep);

  std::optional<NetlinkSocket> watch_;
  // Empty whenever watch_ is: nothing keeps it true then.
  LinkTable table_;
  // Kept between requests unless one failed.
  std::optional<NetlinkSocket> query_;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_RTNL_LINK_H_
