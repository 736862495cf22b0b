#include "host/wg_uapi.h"

#include <errno.h>
#include <linux/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include "base/parse.h"
#include "base/scoped_fd.h"

namespace lanefold {
namespace {

// More than any real device's answer (a peer takes a few hundred bytes);
// a larger answer is refused rather than read for ever.
constexpr size_t kAnswerLimit = 4 << 20;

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
  out = WgDevice();
  const std::optional<std::string> path = WgUapiPath(dir_, ifc);
  if (!path) return UapiError("not an interface name");
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  if (std::optional<ScopedFd> kept = kept_.Take(*path)) {
    // The connection of the last read, which the implementation keeps open
    // for another request. One it has closed since (it was restarted, or
    // closes after each answer) fails before any answer comes, and a fresh
    // connection is tried.
    std::string answer;
    bool closed = false;
    const Error err = Ask(kept->get(), deadline, answer, closed);
    if ((err.ok() && !closed) || !answer.empty() ||
        std::chrono::steady_clock::now() >= deadline)
      return Judge(*path, std::move(*kept), err, closed, answer, out);
  }
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UapiError(std::string("socket: ") + strerror(errno));
  // The connect and the sends wait at most the bound (a listener whose
  // backlog is full, a peer that reads nothing).
  const auto ms = bound_.count();
  struct timeval timeout = {static_cast<time_t>(ms / 1000),
                            static_cast<suseconds_t>(ms % 1000 * 1000)};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) !=
      0)
    return UapiError(std::string("socket: ") + strerror(errno));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path->data(), path->size());
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr),
              sizeof addr) != 0)
    return UapiError(*path + ": " + strerror(errno));
  std::string answer;
  bool closed = false;
  const Error err = Ask(fd.get(), deadline, answer, closed);
  return Judge(*path, std::move(fd), err, closed, answer, out);
}

Error WgUapiReader::Ask(int fd, std::chrono::steady_clock::time_point deadline,
                        std::string& answer, bool& closed) {
  answer.clear();
  closed = false;
  constexpr std::string_view kGet = "get=1\n\n";
  for (size_t sent = 0; sent < kGet.size();) {
    const ssize_t n =
        send(fd, kGet.data() + sent, kGet.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UapiError(std::string("send: ") + strerror(errno));
    sent += static_cast<size_t>(n);
  }
  // Most answers fit in one receive; the answer grows as it must.
  char buf[1024];
  // The answer ends with an empty line; the implementation keeps the
  // connection open for another request.
  while (answer.find("\n\n") == std::string::npos &&
         !(answer.size() == 1 && answer[0] == '\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return UapiError("no whole answer within the bound");
    pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return UapiError(std::string("poll: ") + strerror(errno));
    if (r == 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return UapiError(std::string("receive: ") + strerror(errno));
    // Closed: what came is judged as it is.
    if (n == 0) {
      closed = true;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kAnswerLimit)
      return UapiError("the answer is larger than any device's");
  }
  return Error::None();
}

Error WgUapiReader::Judge(const std::string& path, ScopedFd fd,
                          const Error& asked, bool closed,
                          std::string_view answer, WgDevice& out) {
  if (asked.failed()) return asked;
  const Error err = WgDeviceFromUapi(answer, out);
  // Kept only after a whole answer that ended where it should: a
  // connection with anything else in it is out of step.
  if (!closed && err.ok() && answer.size() >= 2 &&
      answer.compare(answer.size() - 2, 2, "\n\n") == 0)
    kept_.Give(path, std::move(fd));
  return err;
}

}  // namespace lanefold
