#include "host/rtnl_link.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

namespace lanefold {
namespace {

// The longest alternative name the kernel keeps, with its terminating zero.
constexpr size_t kAltIfNameSize = 128;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

}  // namespace

LinkState RtnlLinkReader::Link(const std::string& ifc) {
  // ip refuses these names before asking the kernel, which knows none such.
  if (ifc.empty() || ifc.size() >= kAltIfNameSize ||
      ifc.find('\0') != std::string::npos)
    return LinkState::kMissing;
  std::unique_ptr<mnl_socket, SocketCloser> nl(
      mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return LinkState::kMissing;

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* req = mnl_nlmsg_put_header(buf.data());
  req->nlmsg_type = RTM_GETLINK;
  req->nlmsg_flags = NLM_F_REQUEST;
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  req->nlmsg_seq = seq;
  auto* ifm = static_cast<ifinfomsg*>(
      mnl_nlmsg_put_extra_header(req, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  // Like ip: a name that fits the kernel's name field is looked up as a
  // name, a longer one as an alternative name. The kernel finds either kind
  // through both attributes' lookup.
  mnl_attr_put_strz(req, ifc.size() < IFNAMSIZ ? IFLA_IFNAME : IFLA_ALT_IFNAME,
                    ifc.c_str());
  // Only the header is wanted: leave the per-VF and statistics blocks out.
  mnl_attr_put_u32(req, IFLA_EXT_MASK, 0);
  if (mnl_socket_sendto(nl.get(), req, req->nlmsg_len) < 0)
    return LinkState::kMissing;

  const unsigned portid = mnl_socket_get_portid(nl.get());
  while (true) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LinkState::kMissing;
    // RTM_NEWLINK: the interface exists, up when its flags say so. An
    // error message (ENODEV, or any other) ends the call with the link check
    // failed.
    LinkState found = LinkState::kMissing;
    int rc = mnl_cb_run(
        buf.data(), static_cast<size_t>(n), seq, portid,
        [](const nlmsghdr* h, void* data) -> int {
          if (h->nlmsg_type != RTM_NEWLINK) return MNL_CB_STOP;
          LinkState* state = static_cast<LinkState*>(data);
          *state = LinkState::kDown;
          if (mnl_nlmsg_get_payload_len(h) >= sizeof(ifinfomsg)) {
            const auto* ifi =
                static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(h));
            if ((ifi->ifi_flags & IFF_UP) != 0) *state = LinkState::kUp;
          }
          return MNL_CB_STOP;
        },
        &found);
    if (found != LinkState::kMissing) return found;
    if (rc <= MNL_CB_STOP) return LinkState::kMissing;
  }
}

}  // namespace lanefold
