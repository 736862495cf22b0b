#include "host/wg_uapi.h"

#include <errno.h>
#include <linux/if.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/clock.h"
#include "base/parse.h"
#include "base/scoped_fd.h"

namespace lanefold {
namespace {

// More than any real device's answer (a peer takes a few hundred bytes);
// a larger answer is refused rather than read for ever.
constexpr size_t kAnswerLimit = 4 << 20;
// Read in one turn of the loop at most.
constexpr size_t kSliceLimit = 64 << 10;

Error UapiError(const std::string& what) {
  return Error::New("wireguard socket: " + what);
}

}  // namespace

std::optional<IpPrefix> ParseWgAllowedIp(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<IpAddress> addr = ParseIpAddress(text.substr(0, slash));
  const std::optional<uint64_t> len = ParseUint64(text.substr(slash + 1));
  if (!addr || !len || *len > AddressSize(*addr) * 8) return std::nullopt;
  return IpPrefix{*addr, static_cast<int>(*len)};
}

std::optional<std::string> WgUapiPath(std::string_view dir,
                                      std::string_view ifc) {
  if (ifc.empty() || ifc.size() >= IFNAMSIZ || ifc == "." || ifc == ".." ||
      ifc.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  std::string path(dir);
  path += '/';
  path += ifc;
  path += ".sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

Error WgDeviceFromUapi(std::string_view answer, WgDevice& out) {
  out = WgDevice();
  bool ended = false;
  std::optional<int64_t> err;
  while (!answer.empty()) {
    const size_t nl = answer.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view line = answer.substr(0, nl);
    answer.remove_prefix(nl + 1);
    if (line.empty()) {
      ended = true;
      break;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out = WgDevice();
      return UapiError("a line of the answer is out of shape");
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    bool good = true;
    if (key == "public_key") {
      out.peers.emplace_back();
      out.peers.back().publicKey = std::string(value);
    } else if (key == "errno") {
      err = ParseInt64(value);
      good = err.has_value();
    } else if (key == "allowed_ip" || key == "last_handshake_time_sec") {
      good = !out.peers.empty();
      if (good && key == "allowed_ip") {
        const std::optional<IpPrefix> p = ParseWgAllowedIp(value);
        good = p.has_value();
        if (good) out.peers.back().allowedIps.push_back(*p);
      } else if (good) {
        const std::optional<int64_t> ts = ParseInt64(value);
        good = ts.has_value();
        if (good) out.peers.back().handshake = *ts;
      }
    }
    if (!good) {
      out = WgDevice();
      return UapiError("a line of the answer is out of shape");
    }
  }
  if (!ended || !err) {
    out = WgDevice();
    return UapiError("the answer is cut short");
  }
  if (*err != 0) {
    out = WgDevice();
    return UapiError("errno=" + std::to_string(*err));
  }
  return Error::None();
}

Error WgUapiReader::Read(const std::string& ifc, WgDevice& out) {
  EventLoop loop(*SystemClock());
  std::optional<Error> got;
  Start(loop, ifc, [&](const Error& err, WgDevice dev) {
    got = err;
    out = std::move(dev);
  });
  while (!got) loop.RunOnce(true);
  return *got;
}

struct WgUapiReader::Flight {
  std::string path;
  ScopedFd fd;
  // Asked over the connection of an earlier read.
  bool kept = false;
  std::string answer;
  int64_t deadline = 0;
  EventLoop::TimerId timer = 0;
  ReadDone done;
};

void WgUapiReader::Start(EventLoop& loop, const std::string& ifc,
                         ReadDone done) {
  auto f = std::make_shared<Flight>();
  f->done = std::move(done);
  f->deadline =
      loop.clock().BootNanoseconds() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(bound_).count();
  const std::optional<std::string> path = WgUapiPath(dir_, ifc);
  if (!path) return Fail(loop, f, UapiError("not an interface name"));
  f->path = *path;
  if (std::optional<ScopedFd> kept = kept_.Take(f->path)) {
    // The connection of the last read, which the implementation keeps open
    // for another request. One it has closed since (it was restarted, or
    // closes after each answer) fails before any answer comes, and a fresh
    // connection is tried.
    f->fd = std::move(*kept);
    f->kept = true;
    if (Send(f->fd.get()).ok()) return Wait(loop, f);
  }
  Connect(loop, f);
}

void WgUapiReader::Connect(EventLoop& loop, const std::shared_ptr<Flight>& f) {
  f->kept = false;
  f->answer.clear();
  f->fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!f->fd.valid())
    return Fail(loop, f, UapiError(std::string("socket: ") + strerror(errno)));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, f->path.data(), f->path.size());
  // Never waits: a listener whose backlog is full (a process that accepts
  // nothing) refuses at once.
  if (connect(f->fd.get(), reinterpret_cast<const sockaddr*>(&addr),
              sizeof addr) != 0)
    return Fail(loop, f, UapiError(f->path + ": " + strerror(errno)));
  if (Error err = Send(f->fd.get()); err.failed()) return Fail(loop, f, err);
  Wait(loop, f);
}

Error WgUapiReader::Send(int fd) {
  // Into an empty connection: it all goes at once, or the connection is
  // out of order.
  constexpr std::string_view kGet = "get=1\n\n";
  ssize_t n;
  do {
    n = send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return UapiError(std::string("send: ") + strerror(errno));
  if (static_cast<size_t>(n) != kGet.size())
    return UapiError("send: the request did not go at once");
  return Error::None();
}

void WgUapiReader::Wait(EventLoop& loop, const std::shared_ptr<Flight>& f) {
  f->timer = loop.AddTimer(f->deadline, [&loop, f] {
    loop.Unwatch(f->fd.get());
    f->fd.Reset();
    ReadDone done = std::move(f->done);
    done(UapiError("no whole answer within the bound"), WgDevice());
  });
  loop.Watch(f->fd.get(), [this, &loop, f] { Receive(loop, f); });
}

void WgUapiReader::Receive(EventLoop& loop, const std::shared_ptr<Flight>& f) {
  // At most a slice of the answer each turn, so the loop's other
  // descriptors and its timers (this read's bound among them) are served
  // while a large answer, or one that never ends, comes in. Only the bytes
  // that came are searched for the end, so a long answer costs its length.
  char buf[4096];
  size_t read_now = 0;
  Error err;
  bool closed = false;
  bool whole = false;
  while (!whole) {
    if (read_now >= kSliceLimit) return;
    const ssize_t n = recv(f->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      err = UapiError(std::string("receive: ") + strerror(errno));
      break;
    }
    // Closed: what came is judged as it is.
    if (n == 0) {
      closed = true;
      break;
    }
    read_now += static_cast<size_t>(n);
    // The answer ends with an empty line: a lone line feed when the answer
    // is empty, else the two line feeds that may straddle two receives.
    // The implementation keeps the connection open for another request.
    const size_t from = f->answer.empty() ? 0 : f->answer.size() - 1;
    f->answer.append(buf, static_cast<size_t>(n));
    whole = (f->answer.size() == 1 && f->answer[0] == '\n') ||
            f->answer.find("\n\n", from) != std::string::npos;
    if (f->answer.size() > kAnswerLimit) {
      err = UapiError("the answer is larger than any device's");
      break;
    }
  }
  loop.Unwatch(f->fd.get());
  loop.CancelTimer(f->timer);
  if (f->kept && f->answer.empty() && (err.failed() || closed))
    return Connect(loop, f);
  WgDevice dev;
  if (err.ok()) err = WgDeviceFromUapi(f->answer, dev);
  // Kept only after a whole answer that ended where it should: a
  // connection with anything else in it is out of step.
  if (!closed && err.ok() && f->answer.size() >= 2 &&
      f->answer.compare(f->answer.size() - 2, 2, "\n\n") == 0)
    kept_.Give(f->path, std::move(f->fd));
  f->fd.Reset();
  ReadDone done = std::move(f->done);
  done(err, std::move(dev));
}

void WgUapiReader::Fail(EventLoop& loop, const std::shared_ptr<Flight>& f,
                        const Error& err) {
  f->fd.Reset();
  // Never within Start: at the loop's next turn.
  loop.Soon([f, err] {
    ReadDone done = std::move(f->done);
    done(err, WgDevice());
  });
}

}  // namespace lanefold
