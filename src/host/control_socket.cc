#include "host/control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace lanefold {
namespace {

// At most this many clients are taken from the backlog per turn of the
// loop, so a flood of connections cannot keep the loop in one handler.
constexpr int kAcceptsPerTurn = 64;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  path.copy(addr->sun_path, path.size());
  return true;
}

Error Failure(const std::string& path, const std::string& what) {
  return Error::New("control socket " + path + ": " + what);
}

Error Failure(const std::string& path, const std::string& what, int errnum) {
  return Failure(path, what + ": " + strerror(errnum));
}

// Whether a process accepts connections on the socket at `path`: false only
// when the connection is refused, which is what a socket left by a process
// that has gone says.
bool Answers(const sockaddr_un& addr) {
  ScopedFd probe(
      socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return true;
  const int rc = connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr),
                         sizeof addr);
  return rc == 0 || errno != ECONNREFUSED;
}

// Whether a user other than root and this process's own could replace a
// file in the directory `st` describes: its owner, or anyone through a
// write bit, unless the directory is sticky (then only a file's owner may
// rename over it) and owned by root or this user.
bool OthersMayWrite(const struct stat& st) {
  const bool trusted_owner = st.st_uid == 0 || st.st_uid == geteuid();
  if (!trusted_owner) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

std::unique_ptr<ControlSocket> ControlSocket::Open(const std::string& path,
                                                   Error* err) {
  sockaddr_un addr;
  if (path.empty() || path[0] != '/') {
    *err = Failure(path, "not an absolute path");
    return nullptr;
  }
  if (!FillAddress(path, &addr)) {
    *err = Failure(path, "path too long for a unix socket");
    return nullptr;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && OthersMayWrite(st)) {
    *err = Failure(path, "its directory " + dir +
                             " can be written by other users, who could put "
                             "a socket of their own in its place; use one "
                             "only root or the daemon's user can write");
    return nullptr;
  }
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      *err = Failure(path, "is a symbolic link; refusing to use it");
      return nullptr;
    }
    if (!S_ISSOCK(st.st_mode)) {
      *err =
          Failure(path, "exists and is not a socket; refusing to replace it");
      return nullptr;
    }
    if (Answers(addr)) {
      *err = Failure(path,
                     "another process answers on it; is lanefold "
                     "already running?");
      return nullptr;
    }
    // A socket left by a crash: the rename below replaces it.
  } else if (errno != ENOENT) {
    *err = Failure(path, "cannot look at it", errno);
    return nullptr;
  }

  std::string tmpl = dir + (slash == 0 ? "" : "/") + ".lanefold-XXXXXX";
  // mkdtemp makes the directory 0700: until the rename nobody else can
  // reach what is bound inside, whatever the umask.
  if (mkdtemp(tmpl.data()) == nullptr) {
    *err = Failure(path, "cannot make a private directory in " + dir, errno);
    return nullptr;
  }
  const std::string bound = tmpl + "/s";
  auto clean = [&] {
    unlink(bound.c_str());
    rmdir(tmpl.c_str());
  };
  sockaddr_un tmp_addr;
  // A path that fits leaves the private directory's longer one no room in
  // an address: the directory is then reached through its descriptor.
  ScopedFd tmp_dir;
  if (!FillAddress(bound, &tmp_addr)) {
    tmp_dir = ScopedFd(open(tmpl.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!tmp_dir.valid() ||
        !FillAddress("/proc/self/fd/" + std::to_string(tmp_dir.get()) + "/s",
                     &tmp_addr)) {
      const int e = errno;
      clean();
      *err = Failure(path, "cannot bind", e);
      return nullptr;
    }
  }
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    const int e = errno;
    clean();
    *err = Failure(path, "cannot bind", e);
    return nullptr;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&tmp_addr), sizeof tmp_addr) !=
          0 ||
      chmod(bound.c_str(), 0600) != 0 ||
      listen(fd.get(), static_cast<int>(kMaxClients)) != 0 ||
      rename(bound.c_str(), path.c_str()) != 0) {
    const int e = errno;
    clean();
    *err = Failure(path, "cannot bind", e);
    return nullptr;
  }
  rmdir(tmpl.c_str());
  if (lstat(path.c_str(), &st) != 0) {
    *err = Failure(path, "cannot bind", errno);
    return nullptr;
  }
  return std::unique_ptr<ControlSocket>(
      new ControlSocket(path, std::move(fd), st.st_dev, st.st_ino));
}

ControlSocket::~ControlSocket() {
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

void ControlSocket::Serve(EventLoop& events, Answer answer) {
  events_ = &events;
  answer_ = std::move(answer);
  events.Watch(fd_.get(), [this] { Accept(); });
}

void ControlSocket::Stop() {
  if (events_ == nullptr) return;
  while (!clients_.empty()) Drop(clients_.begin()->first);
  events_->Unwatch(fd_.get());
  events_ = nullptr;
  answer_ = nullptr;
}

void ControlSocket::Accept() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    ScopedFd fd(
        accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;  // EAGAIN, or a client gone before its turn
    if (clients_.size() >= kMaxClients) {
      static constexpr std::string_view kBusy =
          "error: too many clients at once; try again\n";
      (void)!send(fd.get(), kBusy.data(), kBusy.size(),
                  MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    const uint64_t id = nextId_++;
    Client& c = clients_[id];
    const int raw = fd.get();
    c.fd = std::move(fd);
    c.deadline = events_->AddTimer(
        events_->clock().BootNanoseconds() + kClientTimeoutNs, [this, id] {
          clients_.at(id).deadline.reset();
          Drop(id);
        });
    events_->Watch(raw, [this, id] { Read(id); });
  }
}

void ControlSocket::Read(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = it->second;
  char buf[kMaxRequest + 1];
  // One byte past the bound tells an oversize request from a full one.
  const size_t room = kMaxRequest + 1 - c.in.size();
  const ssize_t n = recv(c.fd.get(), buf, room, MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Drop(id);
    return;
  }
  if (n == 0) {
    // Half-closed: what came is the request; nothing at all is no request.
    if (c.in.empty()) {
      Drop(id);
    } else {
      Respond(id, c, answer_(c.in));
    }
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  const size_t nl = c.in.find('\n');
  if (nl != std::string::npos && nl <= kMaxRequest) {
    Respond(id, c, answer_(std::string_view(c.in).substr(0, nl)));
  } else if (c.in.size() > kMaxRequest) {
    Respond(id, c,
            "error: request longer than " + std::to_string(kMaxRequest) +
                " bytes\n");
  }
}

void ControlSocket::Respond(uint64_t id, Client& c, std::string text) {
  // One request per connection: what else the client sends is not read.
  events_->Unwatch(c.fd.get());
  c.answered = true;
  c.out = std::move(text);
  Flush(id);
}

void ControlSocket::Flush(uint64_t id) {
  Client& c = clients_.at(id);
  c.retry.reset();
  while (c.sent < c.out.size()) {
    const ssize_t n = send(c.fd.get(), c.out.data() + c.sent,
                           c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client has not made room: try again soon, until its deadline.
      c.retry = events_->AddTimer(events_->clock().BootNanoseconds() + kRetryNs,
                                  [this, id] {
                                    clients_.at(id).retry.reset();
                                    Flush(id);
                                  });
      return;
    }
    if (n <= 0) break;
    c.sent += static_cast<size_t>(n);
  }
  Drop(id);
}

void ControlSocket::Drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = it->second;
  if (!c.answered) events_->Unwatch(c.fd.get());
  if (c.deadline) events_->CancelTimer(*c.deadline);
  if (c.retry) events_->CancelTimer(*c.retry);
  clients_.erase(it);
}

}  // namespace lanefold
