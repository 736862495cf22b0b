// A userspace WireGuard (wireguard-go, boringtun) read through its control
// socket, /var/run/wireguard/<interface>.sock: the request "get=1" and an
// empty line, the answer `key=value` lines ending in an empty line, the last
// of them "errno=<n>" (0: all is well). The device's own keys come first;
// each peer starts at its "public_key" and lists its "allowed_ip"s and
// "last_handshake_time_sec".
//
// The interface name becomes a path, so only a plain name is taken: not
// empty, shorter than IFNAMSIZ, without '/' or NUL, not "." or "..". A
// process that is stopped or hung holds back only its own read: the
// request and the whole answer share one bound, the connect never waits,
// and an answer is read up to a size limit, a slice per turn of the loop,
// so one that streams without end is cut at the bound too.
//
// The reader keeps each interface's connection open after a whole answer
// and asks over it again next time, as wireguard-go allows; a kept
// connection that fails before any answer comes (the process was
// restarted, or closes after each answer) is replaced by a fresh one within
// the same bound, and one unused for a minute is closed.
//
// Start asks and returns; the answer is read on an event loop, with the
// worker's other descriptors, so a hung process holds back only the probe
// of its own tunnel without a thread each.
//
// Parsing the answer is a pure function over its bytes. Thread rules: Start
// runs on the thread of the loop it is given, which later runs `done`
// there; the loop must not run its reads after the reader is gone. Read
// blocks, on a loop of its own, and may be called from several threads at
// once (each read takes its connection out while it asks).
#ifndef LANEFOLD_HOST_WG_UAPI_H_
#define LANEFOLD_HOST_WG_UAPI_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/kept_pool.h"
#include "base/scoped_fd.h"
#include "host/wg_device.h"

namespace lanefold {

inline constexpr char kWgUapiDir[] = "/var/run/wireguard";

// The control socket's path for interface `ifc` in `dir`; empty when the
// name is not a plain interface name.
std::optional<std::string> WgUapiPath(std::string_view dir,
                                      std::string_view ifc);

// An allowed IP as WireGuard's tools write it: "address/length", the length
// in decimal within the address's bits.
std::optional<IpPrefix> ParseWgAllowedIp(std::string_view text);

// The device in a whole answer to "get=1". An error when the answer is cut
// (no closing empty line), out of shape, or says a non-zero errno.
Error WgDeviceFromUapi(std::string_view answer, WgDevice& out);

class WgUapiReader {
 public:
  explicit WgUapiReader(
      std::string dir = kWgUapiDir,
      std::chrono::milliseconds bound = std::chrono::milliseconds(1000))
      : dir_(std::move(dir)), bound_(bound) {}

  using ReadDone = std::function<void(const Error&, WgDevice)>;
  // Asks for the device and returns: `done` runs on `loop`'s thread with
  // the device, or the error, once and never within this call.
  void Start(EventLoop& loop, const std::string& ifc, ReadDone done);
  // Start, waited for on a loop of its own.
  Error Read(const std::string& ifc, WgDevice& out);

  // How many connections are kept open now.
  size_t kept() const { return kept_.size(); }

 private:
  // A read on its way.
  struct Flight;
  // Opens a fresh connection and asks over it.
  void Connect(EventLoop& loop, const std::shared_ptr<Flight>& f);
  // Sends the request.
  static Error Send(int fd);
  // Waits for the answer until the bound.
  void Wait(EventLoop& loop, const std::shared_ptr<Flight>& f);
  // Reads what has come; once the answer is whole (or the peer closed, or
  // the read failed) judges it, keeping the connection when it is in step.
  void Receive(EventLoop& loop, const std::shared_ptr<Flight>& f);
  // Ends the read with `err`, at the loop's next turn.
  static void Fail(EventLoop& loop, const std::shared_ptr<Flight>& f,
                   const Error& err);

  std::string dir_;
  std::chrono::milliseconds bound_;
  // Keyed by the socket's path.
  KeptPool<ScopedFd> kept_{4096, std::chrono::minutes(1)};
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_WG_UAPI_H_
