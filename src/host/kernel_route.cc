#include "host/kernel_route.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/scoped_fd.h"
#include "host/netlink.h"
#include "host/rtnl_link.h"

namespace lanefold {
namespace {

static_assert(static_cast<int>(RouteType::kUnicast) == RTN_UNICAST &&
              static_cast<int>(RouteType::kBlackhole) == RTN_BLACKHOLE &&
              static_cast<int>(RouteType::kThrow) == RTN_THROW &&
              static_cast<int>(RouteType::kXresolve) == RTN_XRESOLVE);
static_assert(kRouteProtocolKernel == RTPROT_KERNEL &&
              kRouteProtocolStatic == RTPROT_STATIC);

// The metric the kernel gives a route added without one: 0 for IPv4, 1024
// (IP6_RT_PRIO_USER) for IPv6.
uint32_t DefaultMetric(int family) { return family == AF_INET6 ? 1024 : 0; }

// Whether the first `len` bits of `a` and `b` agree.
bool SamePrefix(const unsigned char* a, const unsigned char* b, int len) {
  const int whole = len / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = len % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

struct RouteAttrs {
  const struct nlattr* tb[RTA_MAX + 1] = {};
};

int RouteAttrCb(const struct nlattr* attr, void* data) {
  auto* attrs = static_cast<RouteAttrs*>(data);
  const int type = mnl_attr_get_type(attr);
  // Attributes newer than these headers are not ours to read.
  if (mnl_attr_type_valid(attr, RTA_MAX) < 0) return MNL_CB_OK;
  switch (type) {
    case RTA_OIF:
    case RTA_PRIORITY:
    case RTA_TABLE:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_ERROR;
      break;
    case RTA_METRICS:
      if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0) return MNL_CB_ERROR;
      break;
    default:
      break;
  }
  attrs->tb[type] = attr;
  return MNL_CB_OK;
}

// Parses the attributes in `len` bytes at `p`. libmnl's walk stops quietly
// at an attribute that overruns its space; here that is a malformed
// message, never a shorter one (no more than alignment may be left).
bool ParseAttrs(const void* p, size_t len, RouteAttrs& attrs) {
  if (mnl_attr_parse_payload(p, len, RouteAttrCb, &attrs) != MNL_CB_OK)
    return false;
  const auto* attr = static_cast<const struct nlattr*>(p);
  int left = static_cast<int>(len);
  while (mnl_attr_ok(attr, left)) {
    left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    attr = mnl_attr_next(attr);
  }
  return left < static_cast<int>(MNL_ALIGN(sizeof(struct nlattr)));
}

// Whether the message is a route of `prefix` in the main table (and, with
// `at_our_metric`, of TOS 0 and the metric `ip route replace` gives it); `ok`
// false when it cannot be read.
bool IsOurRoute(const struct nlmsghdr* nlh, const IpPrefix& prefix,
                bool at_our_metric, RouteAttrs& attrs, bool& ok) {
  ok = true;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(struct rtmsg)) {
    ok = false;
    return false;
  }
  const auto* rtm =
      static_cast<const struct rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const int family = AddressFamily(prefix.addr);
  if (rtm->rtm_family != family || rtm->rtm_dst_len != prefix.len) return false;
  const size_t header = MNL_ALIGN(sizeof(struct rtmsg));
  if (!ParseAttrs(mnl_nlmsg_get_payload_offset(nlh, sizeof(struct rtmsg)),
                  mnl_nlmsg_get_payload_len(nlh) - header, attrs)) {
    ok = false;
    return false;
  }
  const uint32_t table = attrs.tb[RTA_TABLE]
                             ? mnl_attr_get_u32(attrs.tb[RTA_TABLE])
                             : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return false;
  unsigned char dst[16] = {};
  if (const struct nlattr* a = attrs.tb[RTA_DST]) {
    if (mnl_attr_get_payload_len(a) != AddressSize(prefix.addr)) {
      ok = false;
      return false;
    }
    std::memcpy(dst, mnl_attr_get_payload(a), AddressSize(prefix.addr));
  }
  if (!SamePrefix(dst, prefix.addr.bytes.data(), prefix.len)) return false;
  if (!at_our_metric) return true;
  const uint32_t metric =
      attrs.tb[RTA_PRIORITY] ? mnl_attr_get_u32(attrs.tb[RTA_PRIORITY]) : 0;
  return rtm->rtm_tos == 0 && metric == DefaultMetric(family);
}

// An address the kernel sent, as text; "?" when it is not one.
std::string AddressText(int family, const void* addr, size_t len) {
  std::optional<IpAddress> a = AddressFromBytes(family, addr, len);
  return a ? lanefold::AddressText(*a) : "?";
}

// The gateway of a next hop: RTA_GATEWAY of the route's family, or RTA_VIA
// (an address of another family).
std::string Gateway(const RouteAttrs& attrs, int family) {
  if (const struct nlattr* a = attrs.tb[RTA_GATEWAY]) {
    return AddressText(family, mnl_attr_get_payload(a),
                       mnl_attr_get_payload_len(a));
  }
  if (const struct nlattr* a = attrs.tb[RTA_VIA]) {
    const size_t len = mnl_attr_get_payload_len(a);
    if (len < sizeof(struct rtvia)) return "?";
    const auto* via = static_cast<const struct rtvia*>(mnl_attr_get_payload(a));
    return AddressText(via->rtvia_family, via->rtvia_addr,
                       len - sizeof(struct rtvia));
  }
  return "";
}

// The next hops of RTA_MULTIPATH; false when they cannot be read.
bool ReadMultipath(const struct nlattr* mp, int family,
                   std::vector<KernelHop>& hops) {
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(mp));
  int left = static_cast<int>(mnl_attr_get_payload_len(mp));
  while (left > 0) {
    const auto* nh = reinterpret_cast<const struct rtnexthop*>(p);
    if (left < static_cast<int>(sizeof(struct rtnexthop)) || !RTNH_OK(nh, left))
      return false;
    KernelHop& hop = hops.emplace_back();
    hop.ifindex = nh->rtnh_ifindex;
    hop.weight = static_cast<int64_t>(nh->rtnh_hops) + 1;
    RouteAttrs nested;
    const size_t nested_len = nh->rtnh_len - RTNH_LENGTH(0);
    if (nested_len > 0 && !ParseAttrs(RTNH_DATA(nh), nested_len, nested))
      return false;
    hop.via = Gateway(nested, family);
    const int step = static_cast<int>(RTNH_ALIGN(nh->rtnh_len));
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return true;
}

// The route's MTU and whether it is locked, from RTA_METRICS; false when
// the attribute cannot be read.
bool ReadMetrics(const struct nlattr* metrics, KernelRoute& route) {
  const struct nlattr* tb[RTAX_MAX + 1] = {};
  const int rc = mnl_attr_parse_nested(
      metrics,
      [](const struct nlattr* attr, void* data) {
        if (mnl_attr_type_valid(attr, RTAX_MAX) < 0) return MNL_CB_OK;
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_ERROR;
        static_cast<const struct nlattr**>(data)[mnl_attr_get_type(attr)] =
            attr;
        return MNL_CB_OK;
      },
      tb);
  if (rc != MNL_CB_OK) return false;
  if (tb[RTAX_MTU]) route.mtu = mnl_attr_get_u32(tb[RTAX_MTU]);
  if (tb[RTAX_LOCK])
    route.mtuLocked = (mnl_attr_get_u32(tb[RTAX_LOCK]) & (1u << RTAX_MTU)) != 0;
  return true;
}

Error Malformed() {
  return Error::New("netlink: a route message is malformed");
}

// Reads one message of a route dump: a route of the slot is added to
// `routes`.
Error ReadRouteMessage(const struct nlmsghdr& message, const IpPrefix& prefix,
                       std::vector<KernelRoute>& routes) {
  const struct nlmsghdr* nlh = &message;
  if (nlh->nlmsg_type != RTM_NEWROUTE) return Error::None();
  RouteAttrs attrs;
  bool ok = true;
  if (!IsOurRoute(nlh, prefix, true, attrs, ok))
    return ok ? Error::None() : Malformed();
  const auto* rtm =
      static_cast<const struct rtmsg*>(mnl_nlmsg_get_payload(nlh));
  KernelRoute& route = routes.emplace_back();
  route.present = true;
  route.type = static_cast<RouteType>(rtm->rtm_type);
  route.protocol = rtm->rtm_protocol;
  if (const struct nlattr* a = attrs.tb[RTA_PREFSRC]) {
    route.prefsrc = AddressText(rtm->rtm_family, mnl_attr_get_payload(a),
                                mnl_attr_get_payload_len(a));
  }
  if (const struct nlattr* a = attrs.tb[RTA_METRICS];
      a != nullptr && !ReadMetrics(a, route))
    return Malformed();
  if (const struct nlattr* mp = attrs.tb[RTA_MULTIPATH]) {
    if (!ReadMultipath(mp, rtm->rtm_family, route.hops)) return Malformed();
  } else if (attrs.tb[RTA_OIF] || attrs.tb[RTA_GATEWAY] || attrs.tb[RTA_VIA]) {
    KernelHop& hop = route.hops.emplace_back();
    if (attrs.tb[RTA_OIF])
      hop.ifindex = static_cast<int>(mnl_attr_get_u32(attrs.tb[RTA_OIF]));
    hop.via = Gateway(attrs, rtm->rtm_family);
  }
  return Error::None();
}

// Reads a link announcement into `out`: whether it calls for a check, and
// the name of a deleted link. False when it cannot be read.
bool ScanLink(const struct nlmsghdr* nlh, const AnnouncementInterest& interest,
              Announced& out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(struct ifinfomsg)) return false;
  const auto* ifi =
      static_cast<const struct ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  if (interest.everything ||
      std::find(interest.links.begin(), interest.links.end(), ifi->ifi_index) !=
          interest.links.end())
    out.check = true;
  if (nlh->nlmsg_type != RTM_DELLINK) return true;
  std::optional<std::string_view> name;
  if (!ReadLinkName(*nlh, name)) return false;
  if (name) {
    std::string text(*name);
    if (std::find(out.linksGone.begin(), out.linksGone.end(), text) ==
        out.linksGone.end())
      out.linksGone.push_back(std::move(text));
  }
  return true;
}

}  // namespace

Error ScanRouteDump(std::string_view bytes, const IpPrefix& prefix,
                    RouteDump& dump) {
  NetlinkAnswer answer;
  answer.subject = "route";
  return ScanNetlinkAnswer(
      bytes, answer,
      [&](const struct nlmsghdr& m) {
        return ReadRouteMessage(m, prefix, dump.routes);
      },
      dump.done);
}

void ScanAnnouncements(std::string_view bytes, const IpPrefix& prefix,
                       const AnnouncementInterest& interest, Announced& out) {
  const bool whole = ForEachNetlinkMessage(bytes, [&](const nlmsghdr& m) {
    const struct nlmsghdr* nlh = &m;
    switch (nlh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (!ScanLink(nlh, interest, out)) out.check = true;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        // A removed address takes the routes that prefer it as their source
        // without announcing them; a new one may make the route possible
        // again.
        if (nlh->nlmsg_type == RTM_NEWADDR && !interest.everything) break;
        const bool readable =
            mnl_nlmsg_get_payload_len(nlh) >= sizeof(struct ifaddrmsg);
        const auto* ifa =
            static_cast<const struct ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
        if (!readable || ifa->ifa_family == AddressFamily(prefix.addr))
          out.check = true;
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        RouteAttrs attrs;
        bool ok = true;
        if (IsOurRoute(nlh, prefix, false, attrs, ok) || !ok) out.check = true;
        break;
      }
      case RTM_NEWNEXTHOP:
      case RTM_DELNEXTHOP:
        // A route through nexthop objects (IPv6, or IPv4 in a resilient
        // group): one changed or deleted can change the route without a
        // route announcement. Only a socket that joined their group gets
        // them.
        out.check = true;
        break;
      default:
        break;
    }
  });
  if (!whole) out.check = true;
}

namespace {

class NetlinkRoutes : public KernelRoutes {
 public:
  NetlinkRoutes(IpPrefix prefix, NetlinkSocket query, NetlinkSocket events)
      : prefix_(prefix), query_(std::move(query)), events_(std::move(events)) {}

  Error Read(std::vector<KernelRoute>& routes) override {
    NetlinkRequest req(RTM_GETROUTE, NLM_F_DUMP);
    auto* rtm = static_cast<struct rtmsg*>(req.PutHeader(sizeof(struct rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(AddressFamily(prefix_.addr));
    // With strict checking the kernel dumps the main table alone; without
    // it, every table, and the scan passes over the others.
    rtm->rtm_table = RT_TABLE_MAIN;
    std::vector<KernelRoute> found;
    if (Error err = query_.Query(req, "route",
                                 [&](const struct nlmsghdr& m) {
                                   return ReadRouteMessage(m, prefix_, found);
                                 });
        err.failed())
      return err;
    for (KernelRoute& route : found) {
      for (KernelHop& hop : route.hops) {
        char name[IF_NAMESIZE] = {};
        if (hop.ifindex > 0 && IndexName(hop.ifindex, name)) {
          hop.dev = name;
        } else if (hop.ifindex > 0) {
          hop.dev = '#';
          hop.dev += std::to_string(hop.ifindex);
        }
      }
    }
    routes = std::move(found);
    return Error::None();
  }

  // The kernel finds alternative names by the same lookup as canonical
  // ones.
  int LinkIndex(const std::string& name) override {
    if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
    return static_cast<int>(if_nametoindex(name.c_str()));
  }

  int EventFd() const override { return events_.fd(); }

  // The name of interface `index` now, as if_indextoname tells it, by the
  // same request over a socket kept for it: the route is read at every
  // tick, and the library opens and closes a socket for each name.
  bool IndexName(int index, char (&name)[IF_NAMESIZE]) {
    if (!names_.valid())
      names_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!names_.valid())
      return if_indextoname(static_cast<unsigned>(index), name) != nullptr;
    struct ifreq ifr = {};
    ifr.ifr_ifindex = index;
    if (ioctl(names_.get(), SIOCGIFNAME, &ifr) != 0) return false;
    memcpy(name, ifr.ifr_name, IF_NAMESIZE);
    name[IF_NAMESIZE - 1] = '\0';
    return true;
  }

  Announced TakeEvents(const AnnouncementInterest& interest) override {
    Announced out;
    while (true) {
      std::string_view bytes;
      const int err = events_.Receive(bytes);
      if (err == 0) {
        ScanAnnouncements(bytes, prefix_, interest, out);
        continue;
      }
      // Announcements were lost, or one was too large to read: one of them
      // may have mattered.
      if (err == ENOBUFS || err == ENOSPC) {
        out.check = true;
        continue;
      }
      if (err != EAGAIN) out.check = true;
      return out;
    }
  }

 private:
  IpPrefix prefix_;
  NetlinkSocket query_;
  NetlinkSocket events_;
  ScopedFd names_;  // for IndexName, opened at its first use
};

}  // namespace

std::unique_ptr<KernelRoutes> OpenKernelRoutes(const std::string& subnet,
                                               Error* err, bool nexthops) {
  std::optional<IpPrefix> prefix = ParseRoutePrefix(subnet);
  if (!prefix) {
    // The text goes into a log line: escaped as the line's other names.
    // Built from a std::string: GCC 12 misreads a literal plus a temporary
    // as an overlapping copy (-Wrestrict) in an optimised build.
    std::string text = "'";
    text += EscapeLogName(subnet);
    text += "' is not an address prefix";
    *err = Error::New(text);
    return nullptr;
  }
  NetlinkOptions query_options;
  // Older kernels do not filter dumps by table; the scan does it anyway.
  query_options.strictCheck = true;
  // A dump that never ends would hold the worker.
  query_options.receiveBound = kNetlinkQueryBound;
  NetlinkSocket query, events;
  if (Error e = NetlinkSocket::Open(query_options, query); e.failed()) {
    *err = e;
    return nullptr;
  }
  NetlinkOptions event_options;
  event_options.nonblocking = true;
  event_options.groups =
      RTMGRP_LINK | (prefix->addr.v6 ? RTMGRP_IPV6_ROUTE | RTMGRP_IPV6_IFADDR
                                     : RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR);
  if (Error e = NetlinkSocket::Open(event_options, events); e.failed()) {
    *err = e;
    return nullptr;
  }
  if (prefix->addr.v6 || nexthops) {
    // Nexthop objects' announcements (the IPv6 route is made of them, and
    // an IPv4 one in a resilient group); a
    // kernel without them has no such group, and nothing to announce.
    int group = RTNLGRP_NEXTHOP;
    (void)setsockopt(events.fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
                     sizeof group);
  }
  *err = Error::None();
  return std::make_unique<NetlinkRoutes>(*prefix, std::move(query),
                                         std::move(events));
}

}  // namespace lanefold
