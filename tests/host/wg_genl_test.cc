/*
 * Builds generic netlink messages in memory with libmnl and feeds them to the parsers for a
 * WireGuard device and for a family id, so most cases need no interface. The builders return one
 * whole message each as a string of bytes, and joining strings puts several messages into one
 * datagram. Parsed devices are flattened to a line of text and compared with the wanted one. The
 * last test alone goes through a reader to the running kernel.
 */
#include "host/wg_genl.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <string.h>

#include "test_util.h"

namespace lanefold {
namespace {

// Stands in for the id that the kernel hands out at run time. The parser is given the same number,
// so a message of type kFamily + 1 counts as another family's.
constexpr uint16_t kFamily = 0x1f;

// What one peer's nest will hold; the defaults give a peer that has never shaken hands and has no
// allowed IPs.
struct PeerSpec {
  std::string key;
  int64_t handshake = 0;
  std::vector<std::string> ips;  // "address/length"
  bool badMask = false;          // a mask attribute of the wrong size
};

// One WG_CMD_GET_DEVICE answer message as the kernel builds it.
std::string DeviceMessage(const std::vector<PeerSpec>& peers,
                          uint16_t type = kFamily) {
  // The libmnl put calls used here do not check for room, so the peers of a case must fit in these
  // 16 KiB.
  std::vector<char> buf(16384);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  // In generic netlink the message type carries the family id; the command goes in the extra
  // header.
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_MULTI;
  auto* g = static_cast<genlmsghdr*>(
      mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = WG_CMD_GET_DEVICE;
  g->version = WG_GENL_VERSION;
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, "wg.a");
  mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, 51820);
  // Nests are closed innermost first, because closing one sets its length from the message's
  // current end.
  nlattr* all = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
  for (const PeerSpec& p : peers) {
    nlattr* peer = mnl_attr_nest_start(nlh, 0);
    mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, p.key.size(), p.key.data());
    // Seconds, then nanoseconds, as two 64-bit numbers; Text shows the seconds only.
    const int64_t ts[2] = {p.handshake, 0};
    mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, ts);
    nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
    for (const std::string& text : p.ips) {
      // The text must be a valid prefix, since the result is used without a check.
      const std::optional<IpPrefix> pre = ParseRoutePrefix(text);
      nlattr* ip = mnl_attr_nest_start(nlh, 0);
      mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY,
                       pre->addr.v6 ? AF_INET6 : AF_INET);
      mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, AddressSize(pre->addr),
                   pre->addr.bytes.data());
      if (p.badMask) {
        // Leaves a bare attribute header with no payload, where one byte is due.
        mnl_attr_put(nlh, WGALLOWEDIP_A_CIDR_MASK, 0, nullptr);
      } else {
        mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK,
                        static_cast<uint8_t>(pre->len));
      }
      mnl_attr_nest_end(nlh, ip);
    }
    mnl_attr_nest_end(nlh, ips);
    mnl_attr_nest_end(nlh, peer);
  }
  mnl_attr_nest_end(nlh, all);
  // Each put has moved nlmsg_len on by a padded size, so messages can be joined directly: the
  // one-byte key "A" takes 4 + 1 bytes, padded to 8.
  return std::string(buf.data(), nlh->nlmsg_len);
}

// The message that ends a multipart answer, with status 0 for success; without it the answer
// counts as cut.
std::string Done() {
  std::vector<char> buf(64);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = NLMSG_DONE;
  nlh->nlmsg_flags = NLM_F_MULTI;
  const int status = 0;
  memcpy(mnl_nlmsg_put_extra_header(nlh, sizeof status), &status,
         sizeof status);
  return std::string(buf.data(), nlh->nlmsg_len);
}

std::string KernelError(int err) {
  std::vector<char> buf(128);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = NLMSG_ERROR;
  auto* e =
      static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
  // Netlink carries errors as negative errno values, so ENOENT goes out as -2.
  e->error = -err;
  return std::string(buf.data(), nlh->nlmsg_len);
}

// Keeps peers and their allowed IPs in parsed order, so a comparison checks order as well; a bare
// peer "C" gives "C 0;".
std::string Text(const WgDevice& d) {
  std::string out;
  for (const WgPeer& p : d.peers) {
    out += p.publicKey + " " + std::to_string(p.handshake);
    for (const IpPrefix& ip : p.allowedIps) out += " " + PrefixText(ip);
    out += ";";
  }
  return out;
}

// In the split case the second datagram opens with key "A" again, and its prefix must join the
// first peer's list instead of making a second "A".
TEST(WgGenlTest, Answers) {
  const PeerSpec a{"A", 1700000000, {"10.8.255.2/32", "10.8.0.0/16"}};
  const PeerSpec b{"B", 0, {"fd00::2/128"}};
  const PeerSpec bare{"C", 0, {}};
  const std::string one = DeviceMessage({a, b}) + Done();
  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"two peers, the done in the same datagram",
       {one},
       "A 1700000000 10.8.255.2/32 10.8.0.0/16;B 0 fd00::2/128;"},
      {"a peer with no allowed IPs and no handshake",
       {DeviceMessage({bare}) + Done()},
       "C 0;"},
      {"no peers", {DeviceMessage({}) + Done()}, ""},
      {"split over datagrams, the first peer continued in the next",
       {DeviceMessage({{"A", 1700000000, {"10.8.255.2/32"}}}),
        DeviceMessage({{"A", 1700000000, {"10.8.0.0/16"}}, b}), Done()},
       "A 1700000000 10.8.255.2/32 10.8.0.0/16;B 0 fd00::2/128;"},
      {"two messages in one datagram, then the done",
       {DeviceMessage({a}) + DeviceMessage({b}), Done()},
       "A 1700000000 10.8.255.2/32 10.8.0.0/16;B 0 fd00::2/128;"},
      {"messages of another family are passed over",
       {DeviceMessage({bare}, kFamily + 1) + DeviceMessage({b}) + Done()},
       "B 0 fd00::2/128;"},
      {"no done: cut", {DeviceMessage({a, b})}, nullptr},
      {"nothing at all", {}, nullptr},
      {"bytes cut inside a message", {one.substr(0, one.size() / 2)}, nullptr},
      {"the kernel's error (not a WireGuard interface)",
       {KernelError(EOPNOTSUPP)},
       nullptr},
      {"an allowed IP's mask of the wrong size",
       {DeviceMessage({{"A", 0, {"10.8.255.2/32"}, true}}) + Done()},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the case's own strings, which outlive the call.
    std::vector<std::string_view> views(c.datagrams.begin(), c.datagrams.end());
    WgDevice d;
    const Error err = WgDeviceFromGenl(views, kFamily, d);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.failed());
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(Text(d), c.want);
    }
  }
}

TEST(WgGenlTest, TheFamilyIdFromTheController) {
  std::vector<char> buf(256);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  auto* g = static_cast<genlmsghdr*>(
      mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = CTRL_CMD_NEWFAMILY;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  // Differs from kFamily, so the result can only come from this attribute.
  mnl_attr_put_u16(nlh, CTRL_ATTR_FAMILY_ID, 0x22);
  uint16_t family = 0;
  ASSERT_TRUE(
      GenlFamilyFromAnswer(std::string_view(buf.data(), nlh->nlmsg_len), family)
          .ok());
  EXPECT_EQ(family, 0x22);
  // No such family (the module is not loaded).
  const std::string absent = KernelError(ENOENT);
  EXPECT_TRUE(GenlFamilyFromAnswer(absent, family).failed());
  // The variable still held 0x22 from the first call, so this shows that a failed lookup resets
  // it.
  EXPECT_EQ(family, 0);
}

// The real kernel: an interface that is not WireGuard's, or none, or a
// name that is none, is an error, never an empty device.
TEST(WgGenlTest, TheKernelRefusesWhatIsNotItsWireGuard) {
  WgGenlReader reader;
  // The last name has 16 bytes, one more than an interface name may have. One reader serves all
  // four, so each read after the first follows a failed one.
  for (const char* ifc : {"lo", "lf-none.x", "", "abcdefghijklmnop"}) {
    SCOPED_TRACE(ifc);
    WgDevice d;
    EXPECT_TRUE(reader.Read(ifc, d).failed());
    EXPECT_TRUE(d.peers.empty());
  }
}

}  // namespace
}  // namespace lanefold
