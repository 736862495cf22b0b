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
// Parsing the answer is a pure function over its bytes. Thread rules:
// WgUapiReader::Read may be called from several threads at once (one socket
// per call).
#ifndef LANEFOLD_HOST_WG_UAPI_H_
#define LANEFOLD_HOST_WG_UAPI_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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

 private:
  std::string dir_;
  std::chrono::milliseconds bound_;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_WG_UAPI_H_
