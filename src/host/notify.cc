/*
 * Sends state lines to the service manager over a unix datagram socket that FromEnvironment sets
 * up. Every sending method ends in SendLocked, called with mu_ held, so messages leave one at a
 * time, and Ready and Status test the stop flag under the same lock as their send. Without a
 * usable socket SendLocked returns at once, so callers need no check.
 */
#include "host/notify.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "base/parse.h"
#include "host/env.h"

namespace lanefold {
namespace {

// A positive decimal number, as systemd writes WATCHDOG_USEC and
// WATCHDOG_PID.
bool ParsePositive(const std::string& text, unsigned long long* value) {
  const std::optional<uint64_t> v = ParseUint64(text);
  if (!v) return false;
  *value = *v;
  return *v > 0;
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  Notifier n;
  std::optional<std::string> socket_name = LookupEnv("NOTIFY_SOCKET");
  std::optional<std::string> usec = LookupEnv("WATCHDOG_USEC");
  std::optional<std::string> pid = LookupEnv("WATCHDOG_PID");
  // Removed before the first early return, so the variables are gone whichever way this ends.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");

  // sun_path is 108 bytes on Linux and a path needs its terminating zero, so up to 107 bytes pass;
  // a lone "/" or "@" names nothing.
  if (!socket_name || socket_name->size() < 2 ||
      socket_name->size() >= sizeof(sockaddr_un::sun_path))
    return n;
  if ((*socket_name)[0] != '/' && (*socket_name)[0] != '@') return n;
  n.address_ = *socket_name;
  if (n.address_[0] == '@') n.address_[0] = '\0';
  n.fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!n.fd_.valid()) return n;

  unsigned long long value = 0;
  if (usec && ParsePositive(*usec, &value)) {
    unsigned long long watchdog_pid = 0;
    // A missing pid means this process; one that is unreadable or another's leaves keep-alives
    // off.
    n.watchdog_ =
        !pid || (ParsePositive(*pid, &watchdog_pid) &&
                 watchdog_pid == static_cast<unsigned long long>(getpid()));
  }
  return n;
}

Notifier::Notifier(Notifier&& other) noexcept
    : fd_(std::move(other.fd_)),
      watchdog_(other.watchdog_),
      address_(std::move(other.address_)),
      stopping_(other.stopping_),
      status_(std::move(other.status_)) {}

void Notifier::Ready() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stopping_) SendLocked("READY=1");
}

void Notifier::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  SendLocked("STOPPING=1");
}

void Notifier::Status(std::string_view text) {
  std::string line(text.substr(0, kMaxStatusBytes));
  for (char& c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  // The cleaned text is what gets compared, and status_ starts empty, so an empty first text is
  // not sent.
  std::lock_guard<std::mutex> lock(mu_);
  // After STOPPING=1 the manager shows the stop; a cycle that ends during
  // it says nothing more.
  if (stopping_ || line == status_) return;
  status_ = line;
  SendLocked("STATUS=" + line);
}

void Notifier::Send(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  SendLocked(message);
}

void Notifier::SendLocked(std::string_view message) {
  if (!fd_.valid()) return;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  address_.copy(addr.sun_path, address_.size());
  // An abstract name is counted exactly, since a further zero byte would belong to the name;
  // "/run/x" takes 6 bytes plus its terminating zero.
  socklen_t len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                             address_.size() + (address_[0] == '\0' ? 0 : 1));
  while (sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                reinterpret_cast<struct sockaddr*>(&addr), len) < 0 &&
         errno == EINTR) {
  }
}

}  // namespace lanefold
