// What a native probe takes from its tunnel's WireGuard: the probe address
// and the latest handshake, with the outcomes the shell's per-tunnel
// allowed-IP and handshake queries give. TunnelFromDevice turns the peers
// of one interface, however read (host/wg_device.h), into that entry. The
// native probes read each tunnel by itself, in process, and only when that
// fails from `wg show <interface> dump`: one line for the interface
// (private key, public key, listen port, fwmark: four tab-separated fields)
// and one per peer (public key, preshared key, endpoint, allowed IPs joined
// by commas, latest handshake, received, sent, keepalive: eight fields).
// Output that is cut short or of another shape gives no entry, never a
// guessed one: the tunnel then has no probe address.
//
// Pure functions, safe from any thread.
#ifndef LANEFOLD_TUNNEL_WG_DUMP_H_
#define LANEFOLD_TUNNEL_WG_DUMP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/wg_device.h"

namespace lanefold {

struct WgDumpTunnel {
  // The probe address: each single-host allowed IP (IPv4 /32, IPv6 /128)
  // in the peers' order, one per line, no final line feed; empty when none.
  std::string probe;
  // The latest handshake in Unix seconds when the tunnel has exactly one
  // peer whose time is a whole integer other than 0; empty otherwise (no
  // handshake age).
  std::optional<int64_t> handshake;
};

// The command whose output ParseWgShowDump reads: `wg show <ifc> dump`, the
// name shell-quoted, under `timeout` so that a WireGuard process that hangs
// holds the caller up for a second at most.
std::string WgShowDumpCommand(std::string_view ifc);

// The interface in `wg show <ifc> dump`; empty when the output is cut, out
// of shape or not of one interface.
std::optional<WgDevice> ParseWgShowDump(std::string_view out);

// The entry of an interface with these peers: the probe address of the
// single-host allowed IPs in the peers' order, the handshake when there is
// exactly one peer with a time other than 0.
WgDumpTunnel TunnelFromDevice(const WgDevice& dev);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_DUMP_H_
