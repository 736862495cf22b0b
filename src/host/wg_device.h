// What the daemon reads of one WireGuard interface, whichever way it was
// read (the kernel's generic netlink, a userspace implementation's control
// socket, or `wg show <interface> dump`): its peers, each with its allowed
// IPs and the time of its latest handshake. Plain values; safe from any
// thread.
#ifndef LANEFOLD_HOST_WG_DEVICE_H_
#define LANEFOLD_HOST_WG_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/ip_address.h"

namespace lanefold {

struct WgPeer {
  // The peer's public key as its reader got it (raw bytes, hex or base64):
  // only compared, to join the parts of one peer that a dump split.
  std::string publicKey;
  std::vector<IpPrefix> allowedIps;
  // Unix seconds of the latest handshake; 0 when there has been none.
  int64_t handshake = 0;
};

struct WgDevice {
  // In the order the interface lists them.
  std::vector<WgPeer> peers;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_WG_DEVICE_H_
