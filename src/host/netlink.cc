#include "host/netlink.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

namespace lanefold {
namespace {

// Room for a request's headers and a few attributes (names of up to 128
// bytes among them).
constexpr size_t kRequestSize = 1024;

Error KernelError(const NetlinkAnswer& answer, int err) {
  std::string text = "netlink: ";
  text += answer.subject;
  text += answer.dump ? " dump: " : " request: ";
  text += strerror(err);
  return Error::New(std::move(text));
}

// The message that starts `offset` bytes into `bytes`, when a whole one
// does; null at the end and for a length that does not fit. The length is
// read as the unsigned 32-bit value it is and compared in size_t: libmnl's
// walk compares it as an int, so a length of 2^31 or more passed its check
// and moved the walk out of the bytes (or, wrapped to 0 by the alignment,
// kept it in place for ever).
const nlmsghdr* MessageAt(std::string_view bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(nlmsghdr))
    return nullptr;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
  const size_t len = nlh->nlmsg_len;
  if (len < sizeof(nlmsghdr) || len > bytes.size() - offset) return nullptr;
  return nlh;
}

// The offset of the message after the one at `offset`, which MessageAt
// found: past its length rounded up to the alignment, which may run past the
// bytes by up to 3 (a last message without its padding: not whole).
size_t NextOffset(const nlmsghdr& nlh, size_t offset) {
  constexpr size_t kAlign = NLMSG_ALIGNTO;
  return offset + ((size_t{nlh.nlmsg_len} + kAlign - 1) & ~(kAlign - 1));
}

}  // namespace

bool WholeNetlinkMessages(std::string_view bytes) {
  size_t offset = 0;
  while (const nlmsghdr* nlh = MessageAt(bytes, offset))
    offset = NextOffset(*nlh, offset);
  return offset == bytes.size();
}

bool ForEachNetlinkMessage(
    std::string_view bytes,
    const std::function<void(const nlmsghdr& message)>& on_message) {
  if (!WholeNetlinkMessages(bytes)) return false;
  for (size_t offset = 0; const nlmsghdr* nlh = MessageAt(bytes, offset);
       offset = NextOffset(*nlh, offset))
    on_message(*nlh);
  return true;
}

NetlinkRequest::NetlinkRequest(uint16_t type, uint16_t flags)
    : buf_(kRequestSize) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
}

void* NetlinkRequest::PutHeader(size_t size) {
  // The room for attributes stays whatever the header's size.
  buf_.resize(buf_.size() + MNL_ALIGN(size));
  return mnl_nlmsg_put_extra_header(message(), size);
}

void NetlinkRequest::PutU32(uint16_t type, uint32_t value) {
  if (!mnl_attr_put_u32_check(message(), buf_.size(), type, value))
    whole_ = false;
}

void NetlinkRequest::PutU16(uint16_t type, uint16_t value) {
  if (!mnl_attr_put_u16_check(message(), buf_.size(), type, value))
    whole_ = false;
}

void NetlinkRequest::PutString(uint16_t type, const std::string& value) {
  if (!mnl_attr_put_strz_check(message(), buf_.size(), type, value.c_str()))
    whole_ = false;
}

void NetlinkRequest::PutBytes(uint16_t type, const void* data, size_t len) {
  if (!mnl_attr_put_check(message(), buf_.size(), type, len, data))
    whole_ = false;
}

bool NetlinkRequest::dump() const {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data());
  return (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
}

nlmsghdr* NetlinkRequest::message() {
  return reinterpret_cast<nlmsghdr*>(buf_.data());
}

Error ScanNetlinkAnswer(std::string_view bytes, const NetlinkAnswer& answer,
                        const NetlinkMessageFn& on_message, bool& done) {
  if (!WholeNetlinkMessages(bytes)) {
    std::string text = "netlink: a ";
    text += answer.subject;
    text += " message is cut short";
    return Error::New(std::move(text));
  }
  for (size_t offset = 0; const nlmsghdr* nlh = MessageAt(bytes, offset);
       offset = NextOffset(*nlh, offset)) {
    if ((answer.seq && nlh->nlmsg_seq != *answer.seq) ||
        (answer.portid && nlh->nlmsg_pid != *answer.portid))
      continue;
    // The table changed while the kernel dumped it: what came is not one
    // state of it.
    if ((nlh->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
      return KernelError(answer, EINTR);
    switch (nlh->nlmsg_type) {
      case NLMSG_ERROR: {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr))
          return KernelError(answer, EBADMSG);
        const auto* err =
            static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        // Error 0 is an acknowledgement.
        if (err->error != 0)
          return KernelError(answer, err->error < 0 ? -err->error : err->error);
        done = true;
        return Error::None();
      }
      case NLMSG_DONE: {
        // A dump the kernel could not finish says why here.
        int status = 0;
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof status)
          memcpy(&status, mnl_nlmsg_get_payload(nlh), sizeof status);
        if (status < 0) return KernelError(answer, -status);
        done = true;
        return Error::None();
      }
      default:
        break;
    }
    // NLMSG_NOOP, NLMSG_OVERRUN and other control messages carry nothing
    // to read.
    if (nlh->nlmsg_type < NLMSG_MIN_TYPE) continue;
    if (Error err = on_message(*nlh); err.failed()) return err;
    if (!answer.dump && (nlh->nlmsg_flags & NLM_F_MULTI) == 0) {
      done = true;
      return Error::None();
    }
  }
  return Error::None();
}

Error NetlinkSocket::Open(const NetlinkOptions& options, NetlinkSocket& out) {
  out = NetlinkSocket();
  const int type =
      SOCK_RAW | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0);
  out.fd_.Reset(socket(AF_NETLINK, type, options.protocol));
  if (!out.fd_.valid())
    return Error::New(std::string("netlink: socket: ") + strerror(errno));
  if (options.strictCheck) {
    int on = 1;
    // Without it the kernel dumps more; the callers pass over the rest.
    (void)setsockopt(out.fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on,
                     sizeof on);
  }
  if (options.receiveBound.count() > 0) {
    const auto ms = options.receiveBound.count();
    struct timeval timeout = {static_cast<time_t>(ms / 1000),
                              static_cast<suseconds_t>(ms % 1000 * 1000)};
    if (setsockopt(out.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                   sizeof timeout) != 0)
      return Error::New(std::string("netlink: socket: ") + strerror(errno));
  }
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = options.groups;
  if (bind(out.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Error::New(std::string("netlink: bind: ") + strerror(errno));
  socklen_t len = sizeof addr;
  if (getsockname(out.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      len != sizeof addr)
    return Error::New(std::string("netlink: bind: ") + strerror(errno));
  out.portid_ = addr.nl_pid;
  return Error::None();
}

Error NetlinkSocket::TakeOrOpen(KeptPool<NetlinkSocket>& kept,
                                const NetlinkOptions& options,
                                NetlinkSocket& out) {
  if (std::optional<NetlinkSocket> taken = kept.Take("")) {
    out = std::move(*taken);
    return Error::None();
  }
  return Open(options, out);
}

void NetlinkSocket::GiveBack(KeptPool<NetlinkSocket>& kept) {
  if (!broken_) kept.Give("", std::move(*this));
}

void NetlinkSocket::Unmap::operator()(char* p) const {
  munmap(p, kNetlinkBufferSize);
}

int NetlinkSocket::Receive(std::string_view& bytes) {
  if (!buf_) {
    void* p = mmap(nullptr, kNetlinkBufferSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ENOMEM;
    buf_.reset(static_cast<char*>(p));
  }
  while (true) {
    sockaddr_nl from = {};
    iovec iov = {buf_.get(), kNetlinkBufferSize};
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd(), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    if ((msg.msg_flags & MSG_TRUNC) != 0) return ENOSPC;
    // Another process may send to this port; only the kernel answers.
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0) continue;
    bytes = std::string_view(buf_.get(), static_cast<size_t>(n));
    return 0;
  }
}

Error NetlinkSocket::Query(NetlinkRequest& request, std::string_view subject,
                           const NetlinkMessageFn& on_message) {
  if (!request.whole())
    return Error::New("netlink: send: the request does not fit");
  nlmsghdr* nlh = request.message();
  if (++seq_ == 0) ++seq_;
  nlh->nlmsg_seq = seq_;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  while (sendto(fd(), nlh, nlh->nlmsg_len, 0,
                reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel) < 0) {
    if (errno != EINTR) {
      broken_ = true;
      return Error::New(std::string("netlink: send: ") + strerror(errno));
    }
  }
  NetlinkAnswer answer;
  answer.seq = seq_;
  answer.portid = portid_;
  answer.subject = subject;
  answer.dump = request.dump();
  bool done = false;
  while (!done) {
    std::string_view bytes;
    if (const int err = Receive(bytes); err != 0) {
      broken_ = true;
      return Error::New(std::string("netlink: receive: ") + strerror(err));
    }
    if (Error err = ScanNetlinkAnswer(bytes, answer, on_message, done);
        err.failed())
      return err;
  }
  return Error::None();
}

}  // namespace lanefold
