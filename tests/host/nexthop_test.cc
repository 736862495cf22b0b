/*
 * Checks that next hop objects are read back from a kernel dump with the right fields, by two
 * routes. Object and the helpers on top of it build messages by hand; ScanNexthopDump turns them
 * into a NexthopDump, which Text flattens into one line to compare with the expected one. The last
 * test lets `ip` create objects in a network namespace of its own and reads them through
 * NexthopReader, so that the hand-built layout is backed by what a kernel really sends.
 */
#include "host/nexthop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::InOwnNetns;
using testing::kNoNetns;
using testing::ShellOk;

// One RTM_NEWNEXTHOP message as the kernel dumps it: the header, then what
// `fill` puts.
std::string Object(unsigned char family, unsigned char protocol,
                   const std::function<void(nlmsghdr*)>& fill) {
  // The libmnl puts used here do not check the room left, so `fill` has to keep the message within
  // these 1024 bytes.
  std::vector<char> buf(1024);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWNEXTHOP;
  nlh->nlmsg_flags = NLM_F_MULTI;
  auto* nhm =
      static_cast<nhmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nhmsg)));
  nhm->nh_family = family;
  nhm->nh_protocol = protocol;
  fill(nlh);
  // Each put has raised nlmsg_len, so it is the size to copy. The zeros behind it must go, or they
  // would be taken for another message when messages are joined.
  return std::string(buf.data(), nlh->nlmsg_len);
}

std::string Single(uint32_t id, unsigned char protocol, uint32_t oif) {
  // The message is 40 bytes: 16 of netlink header, 8 of nhmsg and two attributes of 8. Cut to 30,
  // as in a case below, it ends inside the id attribute.
  return Object(AF_INET6, protocol, [=](nlmsghdr* nlh) {
    mnl_attr_put_u32(nlh, NHA_ID, id);
    mnl_attr_put_u32(nlh, NHA_OIF, oif);
  });
}

std::string Group(uint32_t id, std::vector<nexthop_grp> members) {
  return Object(AF_UNSPEC, 76, [=](nlmsghdr* nlh) {
    mnl_attr_put_u32(nlh, NHA_ID, id);
    // Members travel as one array of 8-byte entries, so three of them make a payload of 24 bytes.
    mnl_attr_put(nlh, NHA_GROUP, members.size() * sizeof(nexthop_grp),
                 members.data());
    mnl_attr_put_u16(nlh, NHA_GROUP_TYPE, NEXTHOP_GRP_TYPE_MPATH);
  });
}

std::string Done() {
  std::vector<char> buf(64);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = NLMSG_DONE;
  nlh->nlmsg_flags = NLM_F_MULTI;
  // libmnl zeroes the space it adds, so the status is 0: the dump ended well.
  mnl_nlmsg_put_extra_header(nlh, sizeof(int));
  return std::string(buf.data(), nlh->nlmsg_len);
}

// What a dump holds, as "id:proto:what" per kept object.
std::string Text(const NexthopDump& d) {
  std::string out;
  for (const KernelNexthop& o : d.objects) {
    out += std::to_string(o.id) + ":" + std::to_string(o.protocol) + ":";
    if (o.group) {
      out += "group";
      for (const NexthopMember& m : o.members)
        out += " " + std::to_string(m.id) + "," + std::to_string(m.weight);
    } else if (o.blackhole) {
      out += "blackhole";
    } else {
      out += "oif " + std::to_string(o.ifindex);
      if (!o.via.empty()) out += " via " + o.via;
    }
    // A group's type and its buckets show up separately: object 107 is resilient by type but has
    // no nested bucket attributes, and is expected as "other" with no buckets.
    if (o.other) out += " other";
    if (o.resilient)
      out += " buckets " + std::to_string(o.buckets) + " idle " +
             std::to_string(o.idleTimer);
    out += ";";
  }
  return out;
}

// Objects of the range are kept with what tells them apart (protocol,
// device, members and their weights as `ip` gives them), others passed
// over; bytes that do not hold whole nexthop messages are an error.
TEST(ScanNexthopDumpTest, Table) {
  in6_addr gw;
  inet_pton(AF_INET6, "fe80::1", &gw);
  const std::string via = Object(AF_INET6, 0, [&](nlmsghdr* nlh) {
    mnl_attr_put_u32(nlh, NHA_ID, 105);
    mnl_attr_put_u32(nlh, NHA_OIF, 3);
    mnl_attr_put(nlh, NHA_GATEWAY, sizeof gw, &gw);
  });
  const std::string blackhole = Object(AF_INET6, 0, [](nlmsghdr* nlh) {
    mnl_attr_put_u32(nlh, NHA_ID, 106);
    // A blackhole is a bare flag: the attribute's presence says it, and its payload is empty.
    mnl_attr_put(nlh, NHA_BLACKHOLE, 0, nullptr);
  });
  const std::string resilient = Object(AF_UNSPEC, 76, [](nlmsghdr* nlh) {
    // The weight stays 0, which reads back as 1, since the kernel's field holds the weight less
    // one.
    nexthop_grp m = {};
    m.id = 101;
    mnl_attr_put_u32(nlh, NHA_ID, 107);
    mnl_attr_put(nlh, NHA_GROUP, sizeof m, &m);
    mnl_attr_put_u16(nlh, NHA_GROUP_TYPE, NEXTHOP_GRP_TYPE_RES);
  });
  // As the kernel dumps one: the buckets and timers nested.
  auto withBuckets = [](uint32_t id, bool cut) {
    return Object(AF_UNSPEC, 76, [=](nlmsghdr* nlh) {
      nexthop_grp m = {};
      m.id = 101;
      m.weight = 63;
      mnl_attr_put_u32(nlh, NHA_ID, id);
      mnl_attr_put(nlh, NHA_GROUP, sizeof m, &m);
      mnl_attr_put_u16(nlh, NHA_GROUP_TYPE, NEXTHOP_GRP_TYPE_RES);
      nlattr* res = mnl_attr_nest_start(nlh, NHA_RES_GROUP);
      // One byte where the bucket count needs two: the attribute itself is whole, but too short
      // for its value, and this must fail the scan.
      if (cut) {
        mnl_attr_put_u8(nlh, NHA_RES_GROUP_BUCKETS, 1);
      } else {
        mnl_attr_put_u16(nlh, NHA_RES_GROUP_BUCKETS, 128);
        mnl_attr_put_u32(nlh, NHA_RES_GROUP_IDLE_TIMER, 12000);
        mnl_attr_put_u32(nlh, NHA_RES_GROUP_UNBALANCED_TIMER, 0);
        mnl_attr_put_u64(nlh, NHA_RES_GROUP_UNBALANCED_TIME, 0);
      }
      mnl_attr_nest_end(nlh, res);
    });
  };
  const std::string noId = Object(
      AF_INET6, 76, [](nlmsghdr* nlh) { mnl_attr_put_u32(nlh, NHA_OIF, 3); });
  // Six bytes do not make one 8-byte member, so the list cannot be split into entries.
  const std::string cutGroup = Object(AF_UNSPEC, 76, [](nlmsghdr* nlh) {
    mnl_attr_put_u32(nlh, NHA_ID, 100);
    const char six[6] = {};
    mnl_attr_put(nlh, NHA_GROUP, sizeof six, six);
  });
  // The weight less one is spread over two bytes: for `wide`, 0x01 above 0xff is 511, which reads
  // back as 512.
  nexthop_grp heavy = {}, light = {}, wide = {};
  heavy.id = 101;
  heavy.weight = 255;  // 256 as given
  light.id = 102;
  light.weight = 63;  // 64
  wide.id = 103;
  wide.weight = 0xff;
  wide.resvd1 = 0x01;  // a 16-bit weight's high byte: 512
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string want;
  } cases[] = {
      {"single next hops, ours and another's",
       Single(101, 76, 3) + Single(102, 0, 4) + Done(), true,
       "101:76:oif 3;102:0:oif 4;"},
      {"a group with weights", Group(100, {heavy, light, wide}) + Done(), true,
       "100:76:group 101,256 102,64 103,512;"},
      {"ids outside the range passed over",
       Single(99, 76, 3) + Single(111, 76, 3) + Single(110, 76, 5) + Done(),
       true, "110:76:oif 5;"},
      {"a gateway, a blackhole, a resilient group",
       via + blackhole + resilient + Done(), true,
       "105:0:oif 3 via fe80::1;106:0:blackhole;107:76:group 101,1 other;"},
      {"a resilient group with its buckets", withBuckets(108, false) + Done(),
       true, "108:76:group 101,64 other buckets 128 idle 12000;"},
      {"a resilient group's buckets cut short", withBuckets(108, true) + Done(),
       false, ""},
      {"no id", noId + Done(), false, ""},
      {"a group cut short", cutGroup + Done(), false, ""},
      {"a message cut short", Single(101, 76, 3).substr(0, 30), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NexthopDump d;
    // Both ends belong to the range: 100 and 110 are kept, 99 and 111 passed over.
    const Error err = ScanNexthopDump(c.bytes, 100, 110, d);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    // After an error the objects are not looked at, so a failing case leaves its expected text
    // empty.
    if (c.ok) {
      EXPECT_TRUE(d.done);
      EXPECT_EQ(Text(d), c.want);
    }
  }
}

// The reader against a real kernel: objects made by `ip` read back with
// their protocol, device (by index and by name) and members, and only those
// of the range; a resilient group with its buckets and idle timer (in
// hundredths of a second). Needs root, `ip` and veth.
TEST(NexthopReaderTest, ReadsTheKernelsObjects) {
  // The checks run in a child process, so they report by return value: each failing one has a
  // number of its own, which the status compared at the end then shows.
  const int status = InOwnNetns([] {
    // The links come up first, because the kernel refuses a next hop over a device that is down,
    // and the next hops come before the groups that name them. A command that fails leads to a
    // skip, not to a failure.
    if (!ShellOk("ip link add lf0 type veth peer name lf1 && "
                 "ip link set lf0 up && ip link set lf1 up && "
                 "ip -6 nexthop add id 1001 dev lf0 proto 76 && "
                 "ip -6 nexthop add id 1002 dev lf1 && "
                 "ip nexthop add id 1000 group 1001,256/1002,64 proto 76 && "
                 "ip -6 nexthop add id 2000 dev lf0 proto 76 && "
                 "ip -4 nexthop add id 1003 dev lf0 proto 76 && "
                 "ip nexthop add id 1004 group 1003,3 type resilient "
                 "buckets 64 idle_timer 30 proto 76"))
      return kNoNetns;
    std::unique_ptr<NexthopReader> r = NewNexthopReader();
    std::vector<KernelNexthop> objects;
    if (r->Read(1000, 1999, objects).failed()) return 3;
    // Five of the six objects lie from 1000 to 1999; 2000 must be left out.
    if (objects.size() != 5) return 4;
    const int lf0 = r->LinkIndex("lf0");
    // Index 0 stands for no such link, so a real one must differ from it.
    if (lf0 == 0 || r->LinkIndex("nosuch") != 0) return 5;
    for (const KernelNexthop& o : objects) {
      // Weights are compared as they were given to `ip`, 256 and 64, and in the order given.
      if (o.id == 1000 &&
          !(o.group && o.protocol == 76 && o.members.size() == 2 &&
            o.members[0] == NexthopMember{1001, 256} &&
            o.members[1] == NexthopMember{1002, 64}))
        return 6;
      if (o.id == 1001 && !(o.protocol == 76 && o.family == AF_INET6 &&
                            o.ifindex == lf0 && o.dev == "lf0" && !o.group))
        return 7;
      // This next hop was added without `proto`, so its protocol reads back as 0.
      if (o.id == 1002 && !(o.protocol == 0 && o.dev == "lf1")) return 8;
      if (o.id == 1000 && o.resilient) return 9;
      if (o.id == 1003 && !(o.family == AF_INET && o.dev == "lf0")) return 10;
      // An idle timer of 30 seconds reads back as 3000 hundredths.
      if (o.id == 1004 &&
          !(o.group && o.resilient && o.buckets == 64 && o.idleTimer == 3000 &&
            o.members.size() == 1 && o.members[0] == NexthopMember{1003, 3}))
        return 11;
    }
    return 0;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root, `ip` and veth";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lanefold
