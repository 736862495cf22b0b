/*
 * Builds generic netlink requests for one WireGuard interface and turns the answers into a
 * WgDevice. Attribute walkers hand each nesting level to a callback, from message to peer to
 * allowed IP, and a false from the innermost one travels back up until the whole message is
 * refused. The handlers append to a device the caller owns, so it has to be cleared before the
 * first message and outlive the handler. A live read needs the family id, cached or freshly
 * resolved, before it can ask for the device; recorded datagrams go through the same handlers.
 */
#include "host/wg_genl.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/wireguard.h>
#include <string.h>
#include <sys/socket.h>

#include "host/netlink.h"

namespace lanefold {
namespace {

constexpr char kSubject[] = "wireguard";

Error OutOfShape() {
  return Error::New("netlink: a wireguard message is out of shape");
}

// The attributes after a message's generic netlink header.
const nlattr* FirstAttr(const nlmsghdr& m, int& left) {
  // Attributes begin after the header's aligned size, 4 bytes: a 20-byte payload leaves 16 for
  // them. A payload of exactly 4 is valid and gives `left` 0, while a shorter one gives null.
  const size_t head = MNL_ALIGN(sizeof(genlmsghdr));
  if (mnl_nlmsg_get_payload_len(&m) < head) {
    left = -1;
    return nullptr;
  }
  const char* start = static_cast<const char*>(mnl_nlmsg_get_payload(&m));
  left = static_cast<int>(mnl_nlmsg_get_payload_len(&m) - head);
  return reinterpret_cast<const nlattr*>(start + head);
}

// Every attribute in [first, first + left) to `fn`; false when one is cut or
// `fn` refuses it.
template <typename Fn>
bool EachAttr(const nlattr* a, int left, Fn&& fn) {
  while (mnl_attr_ok(a, left)) {
    if (!fn(*a)) return false;
    // nla_len leaves out the padding, so the step is the aligned length: an attribute of 6 bytes
    // takes 8. If only 6 bytes remained, `left` becomes -2 and the walk still succeeds; a positive
    // rest means a cut attribute.
    left -= static_cast<int>(MNL_ALIGN(a->nla_len));
    a = mnl_attr_next(a);
  }
  // Below zero: the last attribute's padding was left out, which is
  // harmless.
  return left <= 0;
}

template <typename Fn>
bool EachNested(const nlattr& nest, Fn&& fn) {
  return EachAttr(static_cast<const nlattr*>(mnl_attr_get_payload(&nest)),
                  static_cast<int>(mnl_attr_get_payload_len(&nest)), fn);
}

// Attributes may come in any order, so they are collected first and judged together after the
// walk. Types not listed are skipped rather than refused.
bool ReadAllowedIp(const nlattr& nest, WgPeer& peer) {
  int family = -1;
  int cidr = -1;
  const nlattr* addr = nullptr;
  const bool whole = EachNested(nest, [&](const nlattr& a) {
    switch (mnl_attr_get_type(&a)) {
      case WGALLOWEDIP_A_FAMILY:
        if (mnl_attr_validate(&a, MNL_TYPE_U16) < 0) return false;
        family = mnl_attr_get_u16(&a);
        break;
      case WGALLOWEDIP_A_IPADDR:
        addr = &a;
        break;
      case WGALLOWEDIP_A_CIDR_MASK:
        if (mnl_attr_validate(&a, MNL_TYPE_U8) < 0) return false;
        cidr = mnl_attr_get_u8(&a);
        break;
      default:
        break;
    }
    return true;
  });
  if (!whole || addr == nullptr || cidr < 0) return false;
  const std::optional<IpAddress> ip = AddressFromBytes(
      family, mnl_attr_get_payload(addr), mnl_attr_get_payload_len(addr));
  // The prefix length may not exceed the address's bits: 4 bytes allow up to 32, so 33 is refused.
  if (!ip || cidr > static_cast<int>(AddressSize(*ip)) * 8) return false;
  peer.allowedIps.push_back(IpPrefix{*ip, cidr});
  return true;
}

// The peer is built in a local and joins `dev` only once it is whole and has a key, so a malformed
// one adds nothing.
bool ReadPeer(const nlattr& nest, WgDevice& dev) {
  WgPeer peer;
  bool have_key = false;
  const bool whole = EachNested(nest, [&](const nlattr& a) {
    switch (mnl_attr_get_type(&a)) {
      case WGPEER_A_PUBLIC_KEY:
        peer.publicKey.assign(
            static_cast<const char*>(mnl_attr_get_payload(&a)),
            mnl_attr_get_payload_len(&a));
        have_key = true;
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        // struct __kernel_timespec: 64-bit seconds, then nanoseconds.
        int64_t sec = 0;
        // Both 64-bit fields must be present, 16 bytes, though only the seconds are used. They are
        // copied out because attribute payloads are aligned to 4 bytes only.
        if (mnl_attr_get_payload_len(&a) < 2 * sizeof sec) return false;
        memcpy(&sec, mnl_attr_get_payload(&a), sizeof sec);
        peer.handshake = sec;
        break;
      }
      case WGPEER_A_ALLOWEDIPS:
        return EachNested(
            a, [&](const nlattr& ip) { return ReadAllowedIp(ip, peer); });
      default:
        break;
    }
    return true;
  });
  if (!whole || !have_key) return false;
  // The rest of the peer the message before began.
  if (!dev.peers.empty() && dev.peers.back().publicKey == peer.publicKey) {
    WgPeer& last = dev.peers.back();
    // Only the allowed IPs are carried over; the handshake of the first part stands. Two IPs in
    // one message and three in the next make one peer with five.
    last.allowedIps.insert(last.allowedIps.end(), peer.allowedIps.begin(),
                           peer.allowedIps.end());
    return true;
  }
  dev.peers.push_back(std::move(peer));
  return true;
}

NetlinkMessageFn ReadDevice(uint16_t family, WgDevice& dev) {
  return [family, &dev](const nlmsghdr& m) {
    // A message of another type is passed over without error, as are device attributes other than
    // the peer list.
    if (m.nlmsg_type != family) return Error::None();
    int left = 0;
    const nlattr* first = FirstAttr(m, left);
    if (first == nullptr) return OutOfShape();
    const bool whole = EachAttr(first, left, [&](const nlattr& a) {
      if (mnl_attr_get_type(&a) != WGDEVICE_A_PEERS) return true;
      return EachNested(a, [&](const nlattr& p) { return ReadPeer(p, dev); });
    });
    return whole ? Error::None() : OutOfShape();
  };
}

// Leaves `family` untouched when the answer holds no usable id, so callers start from 0 and treat
// a remaining 0 as failure.
NetlinkMessageFn ReadFamily(uint16_t& family) {
  return [&family](const nlmsghdr& m) {
    if (m.nlmsg_type != GENL_ID_CTRL) return Error::None();
    int left = 0;
    const nlattr* first = FirstAttr(m, left);
    if (first == nullptr) return OutOfShape();
    EachAttr(first, left, [&](const nlattr& a) {
      if (mnl_attr_get_type(&a) == CTRL_ATTR_FAMILY_ID &&
          mnl_attr_validate(&a, MNL_TYPE_U16) >= 0)
        family = mnl_attr_get_u16(&a);
      return true;
    });
    return Error::None();
  };
}

}  // namespace

Error WgDeviceFromGenl(const std::vector<std::string_view>& datagrams,
                       uint16_t family, WgDevice& out) {
  out = WgDevice();
  NetlinkAnswer answer;
  answer.subject = kSubject;
  // Kept outside the loop with `answer`, since one dump may span several datagrams. Running out of
  // them before `done` is set is an error, even if peers were read.
  bool done = false;
  for (std::string_view d : datagrams) {
    if (Error err = ScanNetlinkAnswer(d, answer, ReadDevice(family, out), done);
        err.failed())
      return err;
    if (done) return Error::None();
  }
  return Error::New("netlink: wireguard dump: the answer is cut short");
}

Error GenlFamilyFromAnswer(std::string_view datagram, uint16_t& family) {
  family = 0;
  NetlinkAnswer answer;
  answer.subject = "wireguard family";
  answer.dump = false;
  bool done = false;
  if (Error err = ScanNetlinkAnswer(datagram, answer, ReadFamily(family), done);
      err.failed())
    return err;
  if (family == 0)
    return Error::New("netlink: wireguard family: no family id in the answer");
  return Error::None();
}

Error WgGenlReader::Read(const std::string& ifc, WgDevice& out) {
  out = WgDevice();
  // The name must leave room for its terminating NUL, and a NUL inside it would make the kernel
  // see a shorter name.
  if (ifc.empty() || ifc.size() >= IFNAMSIZ ||
      ifc.find('\0') != std::string::npos)
    return Error::New("netlink: wireguard: not an interface name");
  // Relaxed order is enough, as no other data is published through the id. Threads that both see 0
  // may both ask the controller.
  uint16_t family = family_.load(std::memory_order_relaxed);
  if (family == 0) {
    // Held only for this check, so no thread waits on the mutex during a netlink exchange.
    std::lock_guard<std::mutex> lock(mu_);
    if (std::chrono::steady_clock::now() < absentUntil_)
      return Error::New(absentWhy_);
  }
  NetlinkOptions options;
  options.protocol = NETLINK_GENERIC;
  options.receiveBound = bound_;
  NetlinkSocket nl;
  if (Error err = NetlinkSocket::TakeOrOpen(kept_, options, nl); err.failed())
    return err;
  Error err = Query(nl, ifc, family, out);
  nl.GiveBack(kept_);
  return err;
}

Error WgGenlReader::Query(NetlinkSocket& nl, const std::string& ifc,
                          uint16_t family, WgDevice& out) {
  if (family == 0) {
    NetlinkRequest req(GENL_ID_CTRL, 0);
    auto* g = static_cast<genlmsghdr*>(req.PutHeader(sizeof(genlmsghdr)));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    req.PutString(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
    Error err = nl.Query(req, "wireguard family", ReadFamily(family));
    if (err.ok() && family == 0)
      err = Error::New("netlink: wireguard family: no family id in the answer");
    if (err.failed()) {
      std::lock_guard<std::mutex> lock(mu_);
      // Any failure to resolve starts the wait, not just a missing module: after one at second
      // 100, reads before second 110 get this same text.
      absentUntil_ = std::chrono::steady_clock::now() + kFamilyRetry;
      absentWhy_ = err.text();
      return err;
    }
    family_.store(family, std::memory_order_relaxed);
  }

  NetlinkRequest req(family, NLM_F_DUMP);
  auto* g = static_cast<genlmsghdr*>(req.PutHeader(sizeof(genlmsghdr)));
  g->cmd = WG_CMD_GET_DEVICE;
  g->version = WG_GENL_VERSION;
  req.PutString(WGDEVICE_A_IFNAME, ifc);
  if (Error err = nl.Query(req, kSubject, ReadDevice(family, out));
      err.failed()) {
    // Messages before the failure may already have added peers; a partial list must not pass for
    // the device.
    out = WgDevice();
    return err;
  }
  return Error::None();
}

}  // namespace lanefold
