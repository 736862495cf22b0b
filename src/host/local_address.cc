/*
 * Tells whether an address is the host's own by asking the kernel for its route and looking at the
 * route's type. IsLocal serves a recent answer from kept_ and otherwise calls Ask, which opens the
 * socket when there is none and reuses it while it works. Ask and LocalFromAnswer take the type
 * through the same ReadRoute callback.
 */
#include "host/local_address.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

namespace lanefold {
namespace {

constexpr int64_t kKeptNs = 1'000'000'000;

// Reads the answer's route: local by its type.
NetlinkMessageFn ReadRoute(std::optional<bool>& local) {
  // The callback writes through a reference, so the caller's variable must outlive the scan.
  return [&local](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE ||
        mnl_nlmsg_get_payload_len(&message) < sizeof(rtmsg))
      return Error::None();
    const auto* rtm =
        static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&message));
    local = rtm->rtm_type == RTN_LOCAL;
    return Error::None();
  };
}

// The kernel answered with an error (no route): not a failed exchange.
bool KernelRefused(std::string_view bytes) {
  bool refused = false;
  ForEachNetlinkMessage(bytes, [&refused](const nlmsghdr& message) {
    if (message.nlmsg_type != NLMSG_ERROR ||
        mnl_nlmsg_get_payload_len(&message) < sizeof(nlmsgerr))
      return;
    const auto* e =
        static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(&message));
    if (e->error != 0) refused = true;
  });
  return refused;
}

}  // namespace

std::optional<bool> LocalFromAnswer(std::string_view bytes) {
  std::optional<bool> local;
  NetlinkAnswer answer;
  answer.subject = "route";
  answer.dump = false;
  bool done = false;
  // A failed scan means unreadable bytes or a kernel error; KernelRefused walks them again to tell
  // which, and finds nothing in cut-short bytes.
  if (ScanNetlinkAnswer(bytes, answer, ReadRoute(local), done).failed())
    return KernelRefused(bytes) ? std::optional<bool>(false) : std::nullopt;
  return local;
}

std::optional<bool> RtnlLocalAddresses::IsLocal(const IpAddress& addr) {
  const int64_t now = clock_.BootNanoseconds();
  // Dropping old entries first lets the search below skip any age check: an answer asked at 5.0 s
  // serves at 5.9 s and goes at 6.0 s.
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                             [now](const Kept& k) {
                               return now - k.askedNs >= kKeptNs ||
                                      now < k.askedNs;
                             }),
              kept_.end());
  for (const Kept& k : kept_) {
    if (k.addr == addr) return k.local;
  }
  const std::optional<bool> local = Ask(addr);
  // An empty answer is kept too, so a failure also holds for the second after its asking.
  kept_.push_back({addr, now, local});
  return local;
}

std::optional<bool> RtnlLocalAddresses::Ask(const IpAddress& addr) {
  if (!query_) {
    NetlinkOptions options;
    options.receiveBound = kNetlinkQueryBound;
    NetlinkSocket s;
    if (NetlinkSocket::Open(options, s).failed()) return std::nullopt;
    query_ = std::move(s);
  }
  NetlinkRequest req(RTM_GETROUTE, 0);
  auto* rtm = static_cast<rtmsg*>(req.PutHeader(sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(AddressFamily(addr));
  // The whole address in bits: 4 bytes give 32.
  rtm->rtm_dst_len = static_cast<unsigned char>(AddressSize(addr) * 8);
  req.PutBytes(RTA_DST, addr.bytes.data(), AddressSize(addr));
  std::optional<bool> local;
  const Error err = query_->Query(req, "route", ReadRoute(local));
  if (query_->broken()) {
    query_.reset();
    return std::nullopt;
  }
  // A whole exchange that ended in the kernel's error: no route to it.
  if (err.failed()) return false;
  return local;
}

}  // namespace lanefold
