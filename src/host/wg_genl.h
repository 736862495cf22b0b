// The kernel's WireGuard read over generic netlink: the family "wireguard"
// resolved through the controller (CTRL_CMD_GETFAMILY) once, then one
// WG_CMD_GET_DEVICE dump of one interface, named by WGDEVICE_A_IFNAME. The
// kernel may spread the answer over several messages (NLM_F_MULTI), each
// repeating the device with the next peers; a peer whose allowed IPs did not
// fit is repeated at the head of the next message with the rest of them, so
// a peer with the public key of the one before continues it.
//
// Reading an answer is a pure function over the received datagrams, so
// recorded and hand-built answers test it. An interface that is not the
// kernel's WireGuard (a userspace one's tun device, or none) gets the
// kernel's error; so does a host without the module.
//
// Thread rules: WgGenlReader::Read may be called from several threads at
// once: each call takes a socket of its own out of those the reader keeps
// open between calls (or opens one), and each receive waits at most the
// reader's bound; a socket whose receive failed is closed. The resolved
// family id is shared; so is its absence (a host without the module, where
// every read would otherwise ask the controller in vain): the controller is
// asked again kFamilyRetry after, and until then no socket is used.
#ifndef LANEFOLD_HOST_WG_GENL_H_
#define LANEFOLD_HOST_WG_GENL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/kept_pool.h"
#include "host/netlink.h"
#include "host/wg_device.h"

namespace lanefold {

// The device in the datagrams of a WG_CMD_GET_DEVICE dump answered under
// generic netlink family id `family`. An error when the answer holds the
// kernel's error, a message out of shape, or does not reach its end (cut).
Error WgDeviceFromGenl(const std::vector<std::string_view>& datagrams,
                       uint16_t family, WgDevice& out);

// The family id in an answer to CTRL_CMD_GETFAMILY; 0 (never a valid id)
// with an error when there is none.
Error GenlFamilyFromAnswer(std::string_view datagram, uint16_t& family);

class WgGenlReader {
 public:
  static constexpr std::chrono::seconds kFamilyRetry{10};

  explicit WgGenlReader(
      std::chrono::milliseconds bound = std::chrono::milliseconds(1000))
      : bound_(bound) {}
  // Reads interface `ifc`, a name shorter than IFNAMSIZ.
  Error Read(const std::string& ifc, WgDevice& out);

 private:
  // The read over `nl`, resolving the family first when `family` is 0.
  Error Query(NetlinkSocket& nl, const std::string& ifc, uint16_t family,
              WgDevice& out);

  std::chrono::milliseconds bound_;
  KeptPool<NetlinkSocket> kept_{8, std::chrono::minutes(1)};
  // The family id once resolved; 0 before.
  std::atomic<uint16_t> family_{0};
  // While the family is known to be absent: until when (steady clock), and
  // why.
  std::mutex mu_;
  std::chrono::steady_clock::time_point absentUntil_;  // under mu_
  std::string absentWhy_;                              // under mu_
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_WG_GENL_H_
