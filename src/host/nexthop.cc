/*
 * Dumps the kernel's nexthop objects and turns each message into a KernelNexthop record. Both ways
 * in, the socket-backed reader and ScanNexthopDump, hand their messages to ReadNexthopMessage, so
 * live and recorded answers follow the same rules. That function indexes the attributes through
 * ParseAttrs, drops ids outside the range and fills the record, going to ReadResilient for a
 * resilient group's extra values. Device names are looked up by the reader alone, after the dump
 * has ended, since they need the running system.
 */
#include "host/nexthop.h"

#include <libmnl/libmnl.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <optional>
#include <utility>

#include "host/ip_address.h"
#include "host/netlink.h"

namespace lanefold {
namespace {

struct NexthopAttrs {
  // Indexed by attribute type, null where the message has none; the pointers look into the
  // message's bytes and hold only as long as that buffer does.
  const struct nlattr* tb[NHA_MAX + 1] = {};
};

int NexthopAttrCb(const struct nlattr* attr, void* data) {
  // Attributes newer than these headers are not ours to read.
  if (mnl_attr_type_valid(attr, NHA_MAX) < 0) return MNL_CB_OK;
  const int type = mnl_attr_get_type(attr);
  switch (type) {
    case NHA_ID:
    case NHA_OIF:
      // Both are read later with mnl_attr_get_u32, which checks no length, so a wrong size has to
      // fail here.
      if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_ERROR;
      break;
    default:
      break;
  }
  static_cast<NexthopAttrs*>(data)->tb[type] = attr;
  return MNL_CB_OK;
}

// Parses the attributes after the header; libmnl's walk stops quietly at an
// attribute that overruns its space, which here is a malformed message (no
// more than alignment may be left).
bool ParseAttrs(const struct nlmsghdr* nlh, NexthopAttrs& attrs) {
  if (mnl_attr_parse(nlh, sizeof(struct nhmsg), NexthopAttrCb, &attrs) !=
      MNL_CB_OK)
    return false;
  const size_t header = MNL_ALIGN(sizeof(struct nhmsg));
  const auto* attr = static_cast<const struct nlattr*>(
      mnl_nlmsg_get_payload_offset(nlh, sizeof(struct nhmsg)));
  // Signed because the last attribute may lack its padding: with nla_len 6 and 6 bytes left, 8 are
  // subtracted and -2 remains, which passes the final test. A remainder of 4 or more means an
  // attribute that mnl_attr_ok refused.
  int left = static_cast<int>(mnl_nlmsg_get_payload_len(nlh) - header);
  while (mnl_attr_ok(attr, left)) {
    left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    attr = mnl_attr_next(attr);
  }
  return left < static_cast<int>(MNL_ALIGN(sizeof(struct nlattr)));
}

Error Malformed() {
  return Error::New("netlink: a nexthop message is malformed");
}

// A resilient group's buckets and idle timer, from NHA_RES_GROUP; false
// when the attribute cannot be read.
bool ReadResilient(const struct nlattr* res, KernelNexthop& nh) {
  const struct nlattr* tb[NHA_RES_GROUP_MAX + 1] = {};
  const int rc = mnl_attr_parse_nested(
      res,
      [](const struct nlattr* attr, void* data) {
        if (mnl_attr_type_valid(attr, NHA_RES_GROUP_MAX) < 0) return MNL_CB_OK;
        const int type = mnl_attr_get_type(attr);
        if (type == NHA_RES_GROUP_BUCKETS &&
            mnl_attr_validate(attr, MNL_TYPE_U16) < 0)
          return MNL_CB_ERROR;
        if (type == NHA_RES_GROUP_IDLE_TIMER &&
            mnl_attr_validate(attr, MNL_TYPE_U32) < 0)
          return MNL_CB_ERROR;
        static_cast<const struct nlattr**>(data)[type] = attr;
        return MNL_CB_OK;
      },
      tb);
  if (rc != MNL_CB_OK) return false;
  nh.resilient = true;
  if (tb[NHA_RES_GROUP_BUCKETS])
    nh.buckets = mnl_attr_get_u16(tb[NHA_RES_GROUP_BUCKETS]);
  if (tb[NHA_RES_GROUP_IDLE_TIMER])
    nh.idleTimer = mnl_attr_get_u32(tb[NHA_RES_GROUP_IDLE_TIMER]);
  return true;
}

// Reads one message of a nexthop dump: an object in [lo, hi] is added to
// `objects`.
Error ReadNexthopMessage(const struct nlmsghdr& message, uint32_t lo,
                         uint32_t hi, std::vector<KernelNexthop>& objects) {
  const struct nlmsghdr* nlh = &message;
  if (nlh->nlmsg_type != RTM_NEWNEXTHOP) return Error::None();
  // Must come before ParseAttrs, which subtracts the header's size from this length.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(struct nhmsg)) return Malformed();
  NexthopAttrs attrs;
  if (!ParseAttrs(nlh, attrs) || attrs.tb[NHA_ID] == nullptr)
    return Malformed();
  const uint32_t id = mnl_attr_get_u32(attrs.tb[NHA_ID]);
  // Both ends are included. Other ids leave before their group or gateway is examined, so a bad
  // member list there does not fail the dump.
  if (id < lo || id > hi) return Error::None();
  const auto* nhm =
      static_cast<const struct nhmsg*>(mnl_nlmsg_get_payload(nlh));
  KernelNexthop nh;
  nh.id = id;
  nh.protocol = nhm->nh_protocol;
  nh.family = nhm->nh_family;
  if (const struct nlattr* g = attrs.tb[NHA_GROUP]) {
    const size_t len = mnl_attr_get_payload_len(g);
    // Entries are 8 bytes each: 16 bytes give two members, while 0 or 20 fail the message.
    if (len == 0 || len % sizeof(struct nexthop_grp) != 0) return Malformed();
    nh.group = true;
    const auto* m =
        static_cast<const struct nexthop_grp*>(mnl_attr_get_payload(g));
    for (size_t i = 0; i < len / sizeof(struct nexthop_grp); ++i) {
      // Kernels with 16-bit weights put the high byte in what older headers
      // call resvd1; older kernels leave it zero.
      const int kept = (static_cast<int>(m[i].resvd1) << 8) | m[i].weight;
      // With resvd1 0 and weight 9 the member gets 10; with resvd1 1 and weight 0 it gets 256 + 1
      // = 257.
      nh.members.push_back(NexthopMember{m[i].id, kept + 1});
    }
  }
  if (const struct nlattr* t = attrs.tb[NHA_GROUP_TYPE]) {
    if (mnl_attr_get_payload_len(t) < sizeof(uint16_t)) return Malformed();
    if (mnl_attr_get_u16(t) != NEXTHOP_GRP_TYPE_MPATH) nh.other = true;
  }
  if (attrs.tb[NHA_OIF])
    nh.ifindex = static_cast<int>(mnl_attr_get_u32(attrs.tb[NHA_OIF]));
  if (const struct nlattr* a = attrs.tb[NHA_GATEWAY]) {
    const int family = nh.family == AF_INET ? AF_INET : AF_INET6;
    std::optional<IpAddress> gw = AddressFromBytes(
        family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    // The placeholder keeps `via` non-empty, so a gateway that cannot be read is not taken for a
    // device alone.
    nh.via = gw ? AddressText(*gw) : "?";
  }
  nh.blackhole = attrs.tb[NHA_BLACKHOLE] != nullptr;
  nh.fdb = attrs.tb[NHA_FDB] != nullptr;
  if (attrs.tb[NHA_ENCAP] || attrs.tb[NHA_ENCAP_TYPE] ||
      attrs.tb[NHA_RES_GROUP])
    nh.other = true;
  // Relies on nh.group, so it has to follow the NHA_GROUP block; without a group the object is
  // still marked `other`.
  if (const struct nlattr* res = attrs.tb[NHA_RES_GROUP];
      res != nullptr && nh.group && !ReadResilient(res, nh))
    return Malformed();
  objects.push_back(std::move(nh));
  return Error::None();
}

class NetlinkNexthops : public NexthopReader {
 public:
  Error Read(uint32_t lo, uint32_t hi,
             std::vector<KernelNexthop>& objects) override {
    NetlinkOptions options;
    // A dump that never ends would hold the worker.
    options.receiveBound = kNetlinkQueryBound;
    NetlinkSocket socket;
    if (Error err = NetlinkSocket::Open(options, socket); err.failed())
      return err;
    NetlinkRequest req(RTM_GETNEXTHOP, NLM_F_DUMP);
    req.PutHeader(sizeof(struct nhmsg));
    // Collected apart from `objects`, which is replaced only once the whole query has succeeded;
    // on an error the caller's vector is unchanged.
    std::vector<KernelNexthop> found;
    if (Error err = socket.Query(req, "nexthop",
                                 [&](const struct nlmsghdr& m) {
                                   return ReadNexthopMessage(m, lo, hi, found);
                                 });
        err.failed())
      return err;
    for (KernelNexthop& nh : found) {
      if (nh.ifindex <= 0) continue;
      char name[IF_NAMESIZE] = {};
      // An interface may vanish between the dump and this lookup; index 7 is then shown as "#7".
      if (if_indextoname(static_cast<unsigned>(nh.ifindex), name) != nullptr) {
        nh.dev = name;
      } else {
        nh.dev = "#" + std::to_string(nh.ifindex);
      }
    }
    objects = std::move(found);
    return Error::None();
  }

  int LinkIndex(const std::string& name) override {
    // IF_NAMESIZE counts the terminating zero, so 15 characters is the longest name looked up;
    // if_nametoindex also gives 0 when it finds none.
    if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
    return static_cast<int>(if_nametoindex(name.c_str()));
  }
};

}  // namespace

// Objects are appended, so passing the same `dump` with each further buffer gathers the whole
// answer in order.
Error ScanNexthopDump(std::string_view bytes, uint32_t lo, uint32_t hi,
                      NexthopDump& dump) {
  NetlinkAnswer answer;
  answer.subject = "nexthop";
  return ScanNetlinkAnswer(
      bytes, answer,
      [&](const struct nlmsghdr& m) {
        return ReadNexthopMessage(m, lo, hi, dump.objects);
      },
      dump.done);
}

std::unique_ptr<NexthopReader> NewNexthopReader() {
  return std::make_unique<NetlinkNexthops>();
}

}  // namespace lanefold
