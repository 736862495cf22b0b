#include "host/kernel_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/log.h"

namespace lanefold {
namespace {

// Large enough for any one message of a dump (libmnl's advice for dumps).
constexpr size_t kDumpBufferSize = 32768;

size_t AddrSize(int family) {
  return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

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

// The bytes hold whole netlink messages and nothing else.
bool WholeMessages(std::string_view bytes) {
  const auto* nlh = reinterpret_cast<const struct nlmsghdr*>(bytes.data());
  int left = static_cast<int>(bytes.size());
  while (mnl_nlmsg_ok(nlh, left)) nlh = mnl_nlmsg_next(nlh, &left);
  return left == 0;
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
bool IsOurRoute(const struct nlmsghdr* nlh, const RoutePrefix& prefix,
                bool at_our_metric, RouteAttrs& attrs, bool& ok) {
  ok = true;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(struct rtmsg)) {
    ok = false;
    return false;
  }
  const auto* rtm =
      static_cast<const struct rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != prefix.family || rtm->rtm_dst_len != prefix.len)
    return false;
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
    if (mnl_attr_get_payload_len(a) != AddrSize(prefix.family)) {
      ok = false;
      return false;
    }
    std::memcpy(dst, mnl_attr_get_payload(a), AddrSize(prefix.family));
  }
  if (!SamePrefix(dst, prefix.addr, prefix.len)) return false;
  if (!at_our_metric) return true;
  const uint32_t metric =
      attrs.tb[RTA_PRIORITY] ? mnl_attr_get_u32(attrs.tb[RTA_PRIORITY]) : 0;
  return rtm->rtm_tos == 0 && metric == DefaultMetric(prefix.family);
}

std::string AddressText(int family, const void* addr, size_t len) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (len == AddrSize(family)) inet_ntop(family, addr, text, sizeof text);
  return text;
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

struct DumpWalk {
  const RoutePrefix* prefix;
  RouteDump* dump;
  bool malformed = false;
};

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

int DumpMessageCb(const struct nlmsghdr* nlh, void* data) {
  auto* walk = static_cast<DumpWalk*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  RouteAttrs attrs;
  bool ok = true;
  if (!IsOurRoute(nlh, *walk->prefix, true, attrs, ok)) {
    if (ok) return MNL_CB_OK;
    walk->malformed = true;
    return MNL_CB_ERROR;
  }
  const auto* rtm =
      static_cast<const struct rtmsg*>(mnl_nlmsg_get_payload(nlh));
  KernelRoute& route = walk->dump->routes.emplace_back();
  route.present = true;
  route.type = rtm->rtm_type;
  route.protocol = rtm->rtm_protocol;
  if (const struct nlattr* a = attrs.tb[RTA_PREFSRC]) {
    route.prefsrc = AddressText(rtm->rtm_family, mnl_attr_get_payload(a),
                                mnl_attr_get_payload_len(a));
  }
  if (const struct nlattr* a = attrs.tb[RTA_METRICS];
      a != nullptr && !ReadMetrics(a, route)) {
    walk->malformed = true;
    return MNL_CB_ERROR;
  }
  if (const struct nlattr* mp = attrs.tb[RTA_MULTIPATH]) {
    if (!ReadMultipath(mp, rtm->rtm_family, route.hops)) {
      walk->malformed = true;
      return MNL_CB_ERROR;
    }
  } else if (attrs.tb[RTA_OIF] || attrs.tb[RTA_GATEWAY] || attrs.tb[RTA_VIA]) {
    KernelHop& hop = route.hops.emplace_back();
    if (attrs.tb[RTA_OIF])
      hop.ifindex = static_cast<int>(mnl_attr_get_u32(attrs.tb[RTA_OIF]));
    hop.via = Gateway(attrs, rtm->rtm_family);
  }
  return MNL_CB_OK;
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
  const struct nlattr* name = nullptr;
  if (mnl_attr_parse(
          nlh, sizeof(struct ifinfomsg),
          [](const struct nlattr* attr, void* data) {
            if (mnl_attr_get_type(attr) == IFLA_IFNAME) {
              if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0)
                return MNL_CB_ERROR;
              *static_cast<const struct nlattr**>(data) = attr;
            }
            return MNL_CB_OK;
          },
          &name) != MNL_CB_OK)
    return false;
  if (name != nullptr) {
    std::string text = mnl_attr_get_str(name);
    if (std::find(out.linksGone.begin(), out.linksGone.end(), text) ==
        out.linksGone.end())
      out.linksGone.push_back(std::move(text));
  }
  return true;
}

}  // namespace

std::optional<RoutePrefix> ParseRoutePrefix(std::string_view text) {
  RoutePrefix p;
  const size_t slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  if (inet_pton(AF_INET, addr.c_str(), p.addr) == 1) {
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr) == 1) {
    p.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const int max = static_cast<int>(AddrSize(p.family)) * 8;
  p.len = max;
  if (slash != std::string_view::npos) {
    // As `ip` reads it (strtoul with base 0): "016" is octal 14, "0x10" is
    // 16. Signs and blanks, which strtoul would pass, are not a length.
    std::string_view len = text.substr(slash + 1);
    int base = 10;
    if (len.size() > 2 && len[0] == '0' && (len[1] == 'x' || len[1] == 'X')) {
      base = 16;
      len.remove_prefix(2);
    } else if (len.size() > 1 && len[0] == '0') {
      base = 8;
      len.remove_prefix(1);
    }
    if (len.empty() || len.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : len) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0 || digit >= base) return std::nullopt;
      value = value * base + digit;
    }
    if (value > max) return std::nullopt;
    p.len = value;
  }
  return p;
}

std::string PrefixText(const RoutePrefix& prefix) {
  return AddressText(prefix.family, prefix.addr, AddrSize(prefix.family)) +
         "/" + std::to_string(prefix.len);
}

Error ScanRouteDump(std::string_view bytes, const RoutePrefix& prefix,
                    RouteDump& dump) {
  if (!WholeMessages(bytes))
    return Error::New("netlink: a route message is cut short");
  DumpWalk walk{&prefix, &dump};
  errno = 0;
  const int rc =
      mnl_cb_run(bytes.data(), bytes.size(), 0, 0, DumpMessageCb, &walk);
  if (walk.malformed)
    return Error::New("netlink: a route message is malformed");
  if (rc == MNL_CB_ERROR) {
    const int e = errno;
    return Error::New(std::string("netlink: route dump: ") +
                      (e != 0 ? strerror(e) : "error"));
  }
  if (rc == MNL_CB_STOP) dump.done = true;
  return Error::None();
}

void ScanAnnouncements(std::string_view bytes, const RoutePrefix& prefix,
                       const AnnouncementInterest& interest, Announced& out) {
  if (!WholeMessages(bytes)) {
    out.check = true;
    return;
  }
  const auto* nlh = reinterpret_cast<const struct nlmsghdr*>(bytes.data());
  int left = static_cast<int>(bytes.size());
  for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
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
        if (!readable || ifa->ifa_family == prefix.family) out.check = true;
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
        // An IPv6 route goes through nexthop objects: one changed or
        // deleted can change the route without a route announcement.
        out.check = true;
        break;
      default:
        break;
    }
  }
}

std::string RouteTypeName(int type) {
  // The names `ip` gives them (iproute2's rtnl_rtntype_n2a).
  static const char* const kNames[] = {"unspec",    "unicast",     "local",
                                       "broadcast", "anycast",     "multicast",
                                       "blackhole", "unreachable", "prohibit",
                                       "throw",     "nat",         "xresolve"};
  if (type >= 0 && type < static_cast<int>(std::size(kNames)))
    return kNames[type];
  return std::to_string(type);
}

std::string RouteProtocolName(int protocol) {
  // The names `ip` gives them (iproute2's rt_protos and rt_protos.d).
  static const std::pair<int, const char*> kNames[] = {
      {0, "unspec"}, {1, "redirect"}, {2, "kernel"},    {3, "boot"},
      {4, "static"}, {8, "gated"},    {9, "ra"},        {10, "mrt"},
      {11, "zebra"}, {12, "bird"},    {13, "dnrouted"}, {14, "xorp"},
      {15, "ntk"},   {16, "dhcp"},    {17, "mrouted"},  {18, "keepalived"},
      {42, "babel"}, {99, "openr"},   {186, "bgp"},     {187, "isis"},
      {188, "ospf"}, {189, "rip"},    {192, "eigrp"}};
  for (const auto& [number, name] : kNames) {
    if (number == protocol) return name;
  }
  return std::to_string(protocol);
}

std::string DescribeHops(const KernelRoute& route) {
  if (route.hops.empty()) {
    switch (route.type) {
      case RTN_BLACKHOLE:
        return "a blackhole route";
      case RTN_UNREACHABLE:
        return "an unreachable route";
      case RTN_PROHIBIT:
        return "a prohibit route";
      case RTN_THROW:
        return "a throw route";
      default:
        break;
    }
    if (route.type < 0 || route.type > RTN_XRESOLVE)
      return "a route of type " + std::to_string(route.type) +
             " without next hops";
    return "a " + RouteTypeName(route.type) + " route without next hops";
  }
  std::string text;
  for (const KernelHop& hop : route.hops) {
    if (!text.empty()) text += ", ";
    if (!hop.via.empty()) text += "via " + hop.via + " ";
    text += "dev ";
    text += EscapeLogName(hop.dev);
    if (hop.weight) {
      text += " weight ";
      text += std::to_string(*hop.weight);
    }
  }
  return text;
}

std::string DescribeRoute(const KernelRoute& route) {
  return DescribeHops(route) + " proto " + RouteProtocolName(route.protocol);
}

namespace {

struct MnlSocketCloser {
  void operator()(struct mnl_socket* nl) const { mnl_socket_close(nl); }
};
using MnlSocket = std::unique_ptr<struct mnl_socket, MnlSocketCloser>;

class NetlinkRoutes : public KernelRoutes {
 public:
  NetlinkRoutes(RoutePrefix prefix, MnlSocket query, MnlSocket events)
      : prefix_(prefix),
        query_(std::move(query)),
        events_(std::move(events)),
        buf_(kDumpBufferSize) {}

  Error Read(std::vector<KernelRoute>& routes) override {
    // The request is a header and a route message, nothing more.
    alignas(struct nlmsghdr) char
        req[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct rtmsg))] = {};
    struct nlmsghdr* nlh = mnl_nlmsg_put_header(req);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = ++seq_;
    auto* rtm = static_cast<struct rtmsg*>(
        mnl_nlmsg_put_extra_header(nlh, sizeof(struct rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(prefix_.family);
    // With strict checking the kernel dumps the main table alone; without
    // it, every table, and the scan passes over the others.
    rtm->rtm_table = RT_TABLE_MAIN;
    if (mnl_socket_sendto(query_.get(), nlh, nlh->nlmsg_len) < 0)
      return Error::New(std::string("netlink: send: ") + strerror(errno));
    const unsigned int portid = mnl_socket_get_portid(query_.get());
    RouteDump dump;
    while (!dump.done) {
      const ssize_t n =
          mnl_socket_recvfrom(query_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return Error::New(std::string("netlink: receive: ") + strerror(errno));
      std::string_view bytes(buf_.data(), static_cast<size_t>(n));
      // Answers to an earlier request that timed out are passed over.
      const auto* first = reinterpret_cast<const struct nlmsghdr*>(buf_.data());
      if (n >= static_cast<ssize_t>(sizeof(struct nlmsghdr)) &&
          (first->nlmsg_seq != seq_ || first->nlmsg_pid != portid))
        continue;
      if (Error err = ScanRouteDump(bytes, prefix_, dump); err.failed())
        return err;
    }
    for (KernelRoute& route : dump.routes) {
      for (KernelHop& hop : route.hops) {
        char name[IF_NAMESIZE] = {};
        if (hop.ifindex > 0 &&
            if_indextoname(static_cast<unsigned>(hop.ifindex), name) !=
                nullptr) {
          hop.dev = name;
        } else if (hop.ifindex > 0) {
          hop.dev = '#';
          hop.dev += std::to_string(hop.ifindex);
        }
      }
    }
    routes = std::move(dump.routes);
    return Error::None();
  }

  // The kernel finds alternative names by the same lookup as canonical
  // ones.
  int LinkIndex(const std::string& name) override {
    if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
    return static_cast<int>(if_nametoindex(name.c_str()));
  }

  int EventFd() const override { return mnl_socket_get_fd(events_.get()); }

  Announced TakeEvents(const AnnouncementInterest& interest) override {
    Announced out;
    while (true) {
      const ssize_t n = recv(EventFd(), buf_.data(), buf_.size(), 0);
      if (n > 0) {
        ScanAnnouncements(std::string_view(buf_.data(), static_cast<size_t>(n)),
                          prefix_, interest, out);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Announcements were lost: one of them may have mattered.
      if (n < 0 && errno == ENOBUFS) {
        out.check = true;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.check = true;
      return out;
    }
  }

 private:
  RoutePrefix prefix_;
  MnlSocket query_;
  MnlSocket events_;
  std::vector<char> buf_;
  unsigned int seq_ = 0;
};

Error OpenSocket(int flags, unsigned int groups, MnlSocket& out) {
  out.reset(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | flags));
  if (!out)
    return Error::New(std::string("netlink: socket: ") + strerror(errno));
  if (mnl_socket_bind(out.get(), groups, MNL_SOCKET_AUTOPID) < 0)
    return Error::New(std::string("netlink: bind: ") + strerror(errno));
  return Error::None();
}

}  // namespace

std::unique_ptr<KernelRoutes> OpenKernelRoutes(const std::string& subnet,
                                               Error* err) {
  std::optional<RoutePrefix> prefix = ParseRoutePrefix(subnet);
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
  MnlSocket query, events;
  if (Error e = OpenSocket(0, 0, query); e.failed()) {
    *err = e;
    return nullptr;
  }
  // Older kernels do not filter dumps by table; the scan does it anyway.
  int on = 1;
  (void)mnl_socket_setsockopt(query.get(), NETLINK_GET_STRICT_CHK, &on,
                              sizeof on);
  // A dump that never ends would hold the worker; the kernel answers at
  // once, so this bound is never reached in practice.
  struct timeval timeout = {5, 0};
  (void)setsockopt(mnl_socket_get_fd(query.get()), SOL_SOCKET, SO_RCVTIMEO,
                   &timeout, sizeof timeout);
  const unsigned int groups =
      RTMGRP_LINK |
      (prefix->family == AF_INET ? RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR
                                 : RTMGRP_IPV6_ROUTE | RTMGRP_IPV6_IFADDR);
  if (Error e = OpenSocket(SOCK_NONBLOCK, groups, events); e.failed()) {
    *err = e;
    return nullptr;
  }
  if (prefix->family == AF_INET6) {
    // Nexthop objects' announcements (the IPv6 route is made of them); a
    // kernel without them has no such group, and nothing to announce.
    int group = RTNLGRP_NEXTHOP;
    (void)mnl_socket_setsockopt(events.get(), NETLINK_ADD_MEMBERSHIP, &group,
                                sizeof group);
  }
  *err = Error::None();
  return std::make_unique<NetlinkRoutes>(*prefix, std::move(query),
                                         std::move(events));
}

}  // namespace lanefold
