#include "host/icmp.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/scoped_fd.h"

namespace lanefold {
namespace {

constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr size_t kHeader = 8;
// ICMP_FILTER of <linux/icmp.h>, which clashes with <net/if.h>: a bit mask
// of the ICMP types a raw socket drops.
constexpr int kIcmpFilter = 1;

uint16_t Checksum(std::string_view data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += (static_cast<uint8_t>(data[i]) << 8) |
           static_cast<uint8_t>(data[i + 1]);
  }
  if (data.size() % 2 == 1)
    sum += static_cast<uint8_t>(data[data.size() - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

int64_t Nanos(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t MonotonicNanos() { return Nanos(CLOCK_MONOTONIC); }
// The clock of the kernel's receive times (SO_TIMESTAMPNS).
int64_t WallNanos() { return Nanos(CLOCK_REALTIME); }

// Fills `buf` from the kernel's random source; a short or failed read
// leaves the rest as it was, which only weakens the cookie.
void FillRandom(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::atomic<uint16_t> next_seq{1};

struct Target {
  sockaddr_storage addr = {};
  socklen_t len = 0;
};

Target MakeTarget(const IpAddress& dst, const std::string& ifc) {
  Target t;
  if (dst.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.addr);
    a->sin6_family = AF_INET6;
    memcpy(&a->sin6_addr, dst.bytes.data(), 16);
    // A link-local peer is reachable only through the bound interface.
    // (Looked up only then: it costs a socket of its own.)
    if (dst.bytes[0] == 0xfe && (dst.bytes[1] & 0xc0) == 0x80)
      a->sin6_scope_id = if_nametoindex(ifc.c_str());
    t.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
    a->sin_family = AF_INET;
    memcpy(&a->sin_addr, dst.bytes.data(), 4);
    t.len = sizeof *a;
  }
  return t;
}

std::optional<IpAddress> FromSockaddr(const sockaddr_storage& s) {
  IpAddress a;
  if (s.ss_family == AF_INET6) {
    a.v6 = true;
    memcpy(a.bytes.data(),
           &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, 16);
    return a;
  }
  if (s.ss_family == AF_INET) {
    memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr,
           4);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::string EchoRequest(bool v6, const EchoId& e) {
  std::string m(kHeader + e.cookie.size(), '\0');
  m[0] = static_cast<char>(v6 ? kEchoRequest6 : kEchoRequest4);
  m[4] = static_cast<char>(e.id >> 8);
  m[5] = static_cast<char>(e.id & 0xFF);
  m[6] = static_cast<char>(e.seq >> 8);
  m[7] = static_cast<char>(e.seq & 0xFF);
  memcpy(m.data() + kHeader, e.cookie.data(), e.cookie.size());
  if (!v6) {
    const uint16_t sum = Checksum(m);
    m[2] = static_cast<char>(sum >> 8);
    m[3] = static_cast<char>(sum & 0xFF);
  }
  return m;
}

bool EchoReplyMatches(const IpAddress& to, const EchoId& e,
                      const IpAddress& from, std::string_view icmp) {
  if (icmp.size() < kHeader + e.cookie.size()) return false;
  const uint8_t type = static_cast<uint8_t>(icmp[0]);
  if (type != (to.v6 ? kEchoReply6 : kEchoReply4) || icmp[1] != 0) return false;
  if (!(from == to)) return false;
  if (Get16(icmp, 4) != e.id || Get16(icmp, 6) != e.seq) return false;
  return memcmp(icmp.data() + kHeader, e.cookie.data(), e.cookie.size()) == 0;
}

std::optional<std::string_view> Ipv4IcmpPayload(std::string_view packet) {
  constexpr size_t kMinHeader = 20;
  if (packet.size() < kMinHeader) return std::nullopt;
  const uint8_t vihl = static_cast<uint8_t>(packet[0]);
  const size_t ihl = (vihl & 0x0F) * 4u;
  if ((vihl >> 4) != 4 || ihl < kMinHeader || packet.size() < ihl)
    return std::nullopt;
  if (static_cast<uint8_t>(packet[9]) != IPPROTO_ICMP) return std::nullopt;
  return packet.substr(ihl);
}

Error IcmpPinger::Open(const std::string& ifc, bool v6, EchoSocket& out) {
  out = EchoSocket();
  const int family = v6 ? AF_INET6 : AF_INET;
  const int proto =
      v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  constexpr int kFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
  // The datagram socket needs no privilege where ping_group_range allows
  // the daemon's group; the raw one needs CAP_NET_RAW.
  out.fd.Reset(socket(family, SOCK_DGRAM | kFlags, proto));
  if (!out.fd.valid()) {
    out.fd.Reset(socket(family, SOCK_RAW | kFlags, proto));
    out.raw = true;
  }
  if (!out.fd.valid()) {
    const Error err = Error::New(std::string("cannot open an ICMP socket: ") +
                                 strerror(errno));
    // Every ping would go unanswered and every tunnel stay down: say why,
    // once.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      writeLog(err.text() +
                   " (needs CAP_NET_RAW, or the daemon's group in "
                   "net.ipv4.ping_group_range)",
               LogPriority::kErr);
    }
    return err;
  }
  if (setsockopt(out.fd.get(), SOL_SOCKET, SO_BINDTODEVICE, ifc.data(),
                 static_cast<socklen_t>(ifc.size())) != 0)
    return Error::New(std::string("SO_BINDTODEVICE: ") + strerror(errno));
  // Without receive times an answer's time is when the loop read it.
  const int on = 1;
  (void)setsockopt(out.fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (out.raw) {
    FillRandom(&out.id, sizeof out.id);
    // Every raw ICMP socket sees every ICMP packet: only echo replies here.
    if (v6) {
      struct icmp6_filter f;
      ICMP6_FILTER_SETBLOCKALL(&f);
      ICMP6_FILTER_SETPASS(kEchoReply6, &f);
      if (setsockopt(out.fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &f,
                     sizeof f) != 0)
        return Error::New(std::string("ICMP6_FILTER: ") + strerror(errno));
    } else {
      const uint32_t drop = ~(1u << kEchoReply4);
      if (setsockopt(out.fd.get(), SOL_RAW, kIcmpFilter, &drop, sizeof drop) !=
          0)
        return Error::New(std::string("ICMP_FILTER: ") + strerror(errno));
    }
  } else {
    // The kernel puts the socket's port in the identifier field.
    sockaddr_storage local = {};
    local.ss_family = static_cast<sa_family_t>(family);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(out.fd.get(), reinterpret_cast<sockaddr*>(&local), len) != 0 ||
        getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&local), &len) !=
            0)
      return Error::New(std::string("bind: ") + strerror(errno));
    out.id = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  return Error::None();
}

std::optional<int64_t> IcmpPinger::Echo(const std::string& ifc,
                                        const IpAddress& dst,
                                        std::chrono::milliseconds wait) {
  return Echoes(ifc, dst, 1, wait).front();
}

std::vector<std::optional<int64_t>> IcmpPinger::Echoes(
    const std::string& ifc, const IpAddress& dst, int count,
    std::chrono::milliseconds wait) {
  EventLoop loop(*SystemClock());
  std::optional<std::vector<std::optional<int64_t>>> got;
  Start(loop, ifc, dst, count, wait,
        [&got](std::vector<std::optional<int64_t>> rtts) {
          got = std::move(rtts);
        });
  while (!got) loop.RunOnce(true);
  return std::move(*got);
}

struct IcmpPinger::Flight {
  std::string key;
  IpAddress dst;
  EchoSocket s;
  int64_t waitNs = 0;
  std::vector<Pending> pending;
  std::vector<std::optional<int64_t>> rtts;
  EventLoop::TimerId timer = 0;
  EchoesDone done;
};

void IcmpPinger::Start(EventLoop& loop, const std::string& ifc,
                       const IpAddress& dst, int count,
                       std::chrono::milliseconds wait, EchoesDone done) {
  auto f = std::make_shared<Flight>();
  f->key = ifc + (dst.v6 ? "/6" : "/4");
  f->dst = dst;
  f->waitNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  f->rtts.resize(static_cast<size_t>(std::max(count, 0)));
  f->done = std::move(done);
  // Nothing sent: no echo is answered, said at the loop's next turn.
  auto unanswered = [&loop, f] {
    loop.Soon([f] { f->done(std::move(f->rtts)); });
  };
  if (count <= 0) return unanswered();
  bool fresh = false;
  if (std::optional<EchoSocket> kept = kept_.Take(f->key)) {
    f->s = std::move(*kept);
  } else {
    if (Open(ifc, dst.v6, f->s).failed()) return unanswered();
    fresh = true;
  }
  const Target to = MakeTarget(dst, ifc);
  // Every echo's cookie from one read of the kernel's random source.
  f->pending.resize(f->rtts.size());
  std::vector<uint8_t> random(f->pending.size() * EchoId().cookie.size());
  FillRandom(random.data(), random.size());
  for (size_t i = 0; i < f->pending.size(); ++i) {
    Pending& p = f->pending[i];
    p.index = i;
    memcpy(p.e.cookie.data(), random.data() + i * p.e.cookie.size(),
           p.e.cookie.size());
  }
  // Sends one echo as `p`; false when it could not go.
  auto send = [&](Pending& p) {
    p.e.id = f->s.id;
    p.e.seq = next_seq.fetch_add(1, std::memory_order_relaxed);
    const std::string request = EchoRequest(dst.v6, p.e);
    p.sent = MonotonicNanos();
    p.sentWall = WallNanos();
    ssize_t n;
    do {
      n = sendto(f->s.fd.get(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
  };
  for (size_t i = 0; i < f->pending.size(); ++i) {
    if (send(f->pending[i])) continue;
    // A kept socket stays bound to the interface it was opened on: one
    // deleted and made again under the same name is another interface, and
    // the send fails (ENODEV). A fresh socket is tried then, once.
    if (i == 0 && !fresh && Open(ifc, dst.v6, f->s).ok() && send(f->pending[i]))
      continue;
    // Not sent: not answered, and the socket is not kept.
    f->pending.clear();
    f->s = EchoSocket();
    return unanswered();
  }
  // The echoes went back to back: the last one's wait ends them all.
  f->timer = loop.AddTimer(loop.clock().BootNanoseconds() + f->waitNs,
                           [this, &loop, f] { End(loop, f); });
  loop.Watch(f->s.fd.get(), [this, &loop, f] { Read(loop, f); });
}

void IcmpPinger::Read(EventLoop& loop, const std::shared_ptr<Flight>& f) {
  char buf[1500];
  // Room for the receive time, and for anything else the kernel adds.
  alignas(struct cmsghdr) char control[256];
  while (!f->pending.empty()) {
    sockaddr_storage from = {};
    struct iovec iov = {buf, sizeof buf};
    struct msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(f->s.fd.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drained (EAGAIN), or an ICMP error queued for the socket: wait on.
      return;
    }
    const int64_t got = MonotonicNanos();
    std::optional<int64_t> got_wall;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
          c->cmsg_len < CMSG_LEN(sizeof(struct timespec)))
        continue;
      struct timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      got_wall = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    std::optional<std::string_view> icmp =
        std::string_view(buf, static_cast<size_t>(n));
    if (f->s.raw && !f->dst.v6) icmp = Ipv4IcmpPayload(*icmp);
    std::optional<IpAddress> source = FromSockaddr(from);
    if (!icmp || !source) continue;
    // Late answers to earlier echoes of a kept socket are passed over
    // here too: their sequence number and cookie are no pending echo's.
    for (auto it = f->pending.begin(); it != f->pending.end(); ++it) {
      if (!EchoReplyMatches(f->dst, it->e, *source, *icmp)) continue;
      // The kernel's receive time, unless the wall clock was set meanwhile;
      // else when it was read here.
      int64_t rtt = got - it->sent;
      if (got_wall && *got_wall >= it->sentWall &&
          *got_wall - it->sentWall <= rtt)
        rtt = *got_wall - it->sentWall;
      // An answer after its wait is over is too late, like ping's.
      if (rtt <= f->waitNs) f->rtts[it->index] = rtt / 1000;
      f->pending.erase(it);
      break;
    }
  }
  loop.CancelTimer(f->timer);
  End(loop, f);
}

void IcmpPinger::End(EventLoop& loop, const std::shared_ptr<Flight>& f) {
  loop.Unwatch(f->s.fd.get());
  // Each echo waits its own time from its own sending; one whose wait is
  // over stays unanswered.
  f->pending.clear();
  kept_.Give(f->key, std::move(f->s));
  EchoesDone done = std::move(f->done);
  done(std::move(f->rtts));
}

}  // namespace lanefold
