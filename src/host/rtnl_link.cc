#include "host/rtnl_link.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include "host/netlink.h"

namespace lanefold {
namespace {

// The longest alternative name the kernel keeps, with its terminating zero.
constexpr size_t kAltIfNameSize = 128;

// Reads the answer's RTM_NEWLINK: the interface exists, up when its flags
// say so.
NetlinkMessageFn ReadLink(LinkState& state) {
  return [&state](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK) return Error::None();
    state = LinkState::kDown;
    if (mnl_nlmsg_get_payload_len(&message) >= sizeof(ifinfomsg)) {
      const auto* ifi =
          static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(&message));
      if ((ifi->ifi_flags & IFF_UP) != 0) state = LinkState::kUp;
    }
    return Error::None();
  };
}

}  // namespace

LinkState LinkFromAnswer(std::string_view bytes) {
  LinkState state = LinkState::kMissing;
  NetlinkAnswer answer;
  answer.subject = "link";
  answer.dump = false;
  bool done = false;
  if (ScanNetlinkAnswer(bytes, answer, ReadLink(state), done).failed())
    return LinkState::kMissing;
  return state;
}

LinkState RtnlLinkReader::Link(const std::string& ifc) {
  // ip refuses these names before asking the kernel, which knows none such.
  if (ifc.empty() || ifc.size() >= kAltIfNameSize ||
      ifc.find('\0') != std::string::npos)
    return LinkState::kMissing;
  NetlinkOptions options;
  options.receiveBound = kNetlinkQueryBound;
  NetlinkSocket nl;
  if (NetlinkSocket::TakeOrOpen(kept_, options, nl).failed())
    return LinkState::kMissing;

  NetlinkRequest req(RTM_GETLINK, 0);
  auto* ifm = static_cast<ifinfomsg*>(req.PutHeader(sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  // Like ip: a name that fits the kernel's name field is looked up as a
  // name, a longer one as an alternative name. The kernel finds either kind
  // through both attributes' lookup.
  req.PutString(ifc.size() < IFNAMSIZ ? IFLA_IFNAME : IFLA_ALT_IFNAME, ifc);
  // Only the header is wanted: leave the per-VF and statistics blocks out
  // (the statistics, the interface's and IPv6's, are summed over every CPU
  // for each answer; a kernel older than the flag sends them all the same).
  req.PutU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  // An error (ENODEV, or any other, or no answer within the bound) leaves
  // the link check failed.
  LinkState state = LinkState::kMissing;
  const Error err = nl.Query(req, "link", ReadLink(state));
  nl.GiveBack(kept_);
  return err.ok() ? state : LinkState::kMissing;
}

}  // namespace lanefold
