// The service manager's notification protocol: when systemd starts the daemon
// with Type=notify it names a unix datagram socket in NOTIFY_SOCKET (a path,
// or an abstract name written with a leading "@"), and with WatchdogSec= it
// sets WATCHDOG_USEC (and WATCHDOG_PID). The daemon sends "READY=1" once it
// has entered the control loop, "WATCHDOG=1" at the start of every cycle and
// "STOPPING=1" when a stop begins, and
// "STATUS=..." with each new status line the daemon hands it (when its
// picture changes, and for the main tunnel's round trip alone at most
// every 10 s). Without NOTIFY_SOCKET nothing is sent.
//
// A few lines of our own instead of libsystemd: the protocol is one sendto()
// per message, and the daemon keeps a small footprint and no extra library.
//
// READY=1 is never sent after STOPPING=1: a worker that finishes its
// start-up pass just as a stop begins must not tell the manager it is ready
// after it has been told the daemon stops.
//
// FromEnvironment() reads (and then removes) the variables, so it must run
// before any other thread exists and commands never inherit them. A Notifier
// may be moved only before other threads use it. Sending is safe from any
// thread.
#ifndef LANEFOLD_HOST_NOTIFY_H_
#define LANEFOLD_HOST_NOTIFY_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/scoped_fd.h"

namespace lanefold {

class Notifier {
 public:
  static Notifier FromEnvironment();

  Notifier() = default;
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&&) = delete;

  // Whether messages go anywhere. The daemon need not ask (every message is
  // dropped quietly without a socket); tests ask it to be sure that the
  // environment they set up was taken.
  bool enabled() const { return fd_.valid(); }

  // Nothing once Stopping() has been called.
  void Ready();
  void Stopping();
  // "STATUS=<text>", the line `systemctl status` shows, only when `text`
  // differs from the last one sent, and nothing once Stopping() has been
  // called. Control characters become spaces, so
  // the text is one line whatever it quotes, and it is cut to
  // kMaxStatusBytes.
  void Status(std::string_view text);
  static constexpr size_t kMaxStatusBytes = 512;

  // Only when the manager asked for keep-alives (WATCHDOG_USEC).
  void Watchdog() {
    if (watchdog_) Send("WATCHDOG=1");
  }

 private:
  // Sends one message; failures are ignored (the manager may be gone).
  void Send(std::string_view message);
  void SendLocked(std::string_view message);

  ScopedFd fd_;
  bool watchdog_ = false;
  std::string address_;  // sun_path bytes; abstract names start with '\0'
  std::mutex mu_;        // orders the messages; guards stopping_
  bool stopping_ = false;
  std::string status_;  // the last status sent; under mu_
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_NOTIFY_H_
