#include "host/rtnl_link.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>

#include "host/netlink.h"

namespace lanefold {
namespace {

// The longest alternative name the kernel keeps, with its terminating zero.
constexpr size_t kAltIfNameSize = 128;

// Datagrams of announcements read at most before one answer.
constexpr int kMostAnnouncementsRead = 1024;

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

bool ReadLinkName(const nlmsghdr& message,
                  std::optional<std::string_view>& name) {
  name.reset();
  if (mnl_nlmsg_get_payload_len(&message) < sizeof(ifinfomsg)) return false;
  const nlattr* attr = nullptr;
  if (mnl_attr_parse(
          &message, sizeof(ifinfomsg),
          [](const nlattr* a, void* data) {
            if (mnl_attr_get_type(a) == IFLA_IFNAME) {
              if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) < 0)
                return MNL_CB_ERROR;
              *static_cast<const nlattr**>(data) = a;
            }
            return MNL_CB_OK;
          },
          &attr) != MNL_CB_OK)
    return false;
  if (attr != nullptr) name = mnl_attr_get_str(attr);
  return true;
}

void LinkTable::Apply(const nlmsghdr& message, bool add) {
  if (message.nlmsg_type != RTM_NEWLINK && message.nlmsg_type != RTM_DELLINK)
    return;
  if (mnl_nlmsg_get_payload_len(&message) < sizeof(ifinfomsg)) return;
  const auto* ifi =
      static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(&message));
  auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) {
    return l.index == ifi->ifi_index;
  });
  if (message.nlmsg_type == RTM_DELLINK) {
    if (it != links_.end()) links_.erase(it);
    return;
  }
  std::optional<std::string_view> name;
  // A link whose name cannot be read cannot be found by it.
  if (!ReadLinkName(message, name) || !name || name->empty()) {
    if (it != links_.end()) links_.erase(it);
    return;
  }
  if (it == links_.end()) {
    if (!add) return;
    it = links_.insert(links_.end(), Link{ifi->ifi_index, "", false});
  }
  it->name = *name;
  it->up = (ifi->ifi_flags & IFF_UP) != 0;
}

void LinkTable::ApplyAnnouncements(std::string_view bytes) {
  if (!ForEachNetlinkMessage(
          bytes, [this](const nlmsghdr& message) { Apply(message, false); }))
    Clear();
}

std::optional<LinkState> LinkTable::Find(std::string_view name) const {
  // A name the kernel announced for two indexes (one of them renamed since,
  // its announcement still to come) is answered by neither.
  std::optional<LinkState> found;
  for (const Link& l : links_) {
    if (l.name != name) continue;
    if (found) return std::nullopt;
    found = l.up ? LinkState::kUp : LinkState::kDown;
  }
  return found;
}

LinkState RtnlLinkReader::Link(const std::string& ifc) {
  // ip refuses these names before asking the kernel, which knows none such.
  if (ifc.empty() || ifc.size() >= kAltIfNameSize ||
      ifc.find('\0') != std::string::npos)
    return LinkState::kMissing;
  const bool watching = Watch();
  if (watching) {
    if (const std::optional<LinkState> kept = table_.Find(ifc)) return *kept;
  }
  return Ask(ifc, watching);
}

bool RtnlLinkReader::Watch() {
  if (!watch_) {
    NetlinkOptions options;
    options.groups = RTMGRP_LINK;
    options.nonblocking = true;
    NetlinkSocket s;
    if (NetlinkSocket::Open(options, s).failed()) return false;
    watch_ = std::move(s);
  }
  for (int read = 0;; ++read) {
    // Links announced faster than they are read (a host making and removing
    // interfaces in a loop) must not hold the worker: past a bound, every
    // link is asked for again and the rest is read at the next call.
    if (read == kMostAnnouncementsRead) {
      table_.Clear();
      return true;
    }
    std::string_view bytes;
    const int err = watch_->Receive(bytes);
    if (err == 0) {
      table_.ApplyAnnouncements(bytes);
      continue;
    }
    if (err == EAGAIN) return true;
    // Announcements were lost (or one was too large to read): any link may
    // have changed since.
    table_.Clear();
    if (err == ENOBUFS || err == ENOSPC) continue;
    watch_.reset();
    return false;
  }
}

LinkState RtnlLinkReader::Ask(const std::string& ifc, bool keep) {
  if (!query_) {
    NetlinkOptions options;
    options.receiveBound = kNetlinkQueryBound;
    NetlinkSocket s;
    if (NetlinkSocket::Open(options, s).failed()) return LinkState::kMissing;
    query_ = std::move(s);
  }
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
  const NetlinkMessageFn read = ReadLink(state);
  const Error err = query_->Query(req, "link", [&](const nlmsghdr& message) {
    // Kept under the name the kernel gives it, which an alternative name
    // asked for is not: that one is asked for again.
    if (keep) table_.Apply(message, true);
    return read(message);
  });
  if (query_->broken()) query_.reset();
  return err.ok() ? state : LinkState::kMissing;
}

}  // namespace lanefold
