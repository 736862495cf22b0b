// A userspace WireGuard (wireguard-go, boringtun) read through its control
// socket, /var/run/wireguard/<interface>.sock: the request "get=1" and an
// empty line, the answer `key=value` lines ending in an empty line, the last
// of them "errno=<n>" (0: all is well). The device's own keys come first;
// each peer starts at its "public_key" and lists its "allowed_ip"s and
// "last_handshake_time_sec".
//
// The interface name becomes a path, so only a plain name is taken: not
// empty, shorter than IFNAMSIZ, without '/' or NUL, not "." or "..". A
// process that is stopped or hung holds back only the caller: the connect,
// the request and the whole answer share one bound, and an answer is read up
// to a size limit.
//
// The reader keeps each interface's connection open after a whole answer
// and asks over it again next time, as wireguard-go allows; a kept
// connection that fails before any answer comes (the process was
// restarted, or closes after each answer) is replaced by a fresh one within
// the same bound, and one unused for a minute is closed.
//
// Parsing the answer is a pure function over its bytes. Thread rules:
// WgUapiReader::Read may be called from several threads at once (each call
// takes its connection out while it asks).
#ifndef LANEFOLD_HOST_WG_UAPI_H_
#define LANEFOLD_HOST_WG_UAPI_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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
  Error Read(const std::string& ifc, WgDevice& out);

  // How many connections are kept open now.
  size_t kept() const { return kept_.size(); }

 private:
  // Sends the request over `fd` and reads the answer until its empty line,
  // the peer's close (`closed`) or the deadline (an error).
  static Error Ask(int fd, std::chrono::steady_clock::time_point deadline,
                   std::string& answer, bool& closed);
  // The device in what Ask got; keeps the connection when it is in step.
  Error Judge(const std::string& path, ScopedFd fd, const Error& asked,
              bool closed, std::string_view answer, WgDevice& out);

  std::string dir_;
  std::chrono::milliseconds bound_;
  // Keyed by the socket's path.
  KeptPool<ScopedFd> kept_{4096, std::chrono::minutes(1)};
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_WG_UAPI_H_
