// The reader of `wg show all dump`: every tunnel's probe address and latest
// handshake from one listing, with the same outcomes as the per-tunnel
// allowed-IP and handshake queries give.
//
// The listing has one line per interface (name, private key, public key,
// listen port, fwmark: five tab-separated fields) followed by one line per
// peer (name, public key, preshared key, endpoint, allowed IPs joined by
// commas, latest handshake, received, sent, keepalive: nine fields). A
// tunnel whose lines are cut short, out of place or of another shape is left
// out, as if wg had not listed it: it gets no probe address, never a guessed
// one. A listing that does not end in a line feed was cut, and its last line
// counts as cut.
//
// The same outcome rules turn the peers of one interface, however read
// (host/wg_device.h), into its entry: TunnelFromDevice. The native probes
// read each tunnel by itself, in process, and only when that fails from
// `wg show <interface> dump`, whose lines are those of the listing without
// the leading name (four fields for the interface, eight per peer).
//
// Pure functions, safe from any thread.
#ifndef LANEFOLD_TUNNEL_WG_DUMP_H_
#define LANEFOLD_TUNNEL_WG_DUMP_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/wg_device.h"

namespace lanefold {

// The command whose output ParseWgDump reads.
inline constexpr char kWgDumpCommand[] = "wg show all dump";

struct WgDumpTunnel {
  // The probe address: each allowed IP that ends in "/32" less that suffix,
  // in listing order, one per line, no final line feed; empty when none.
  std::string probe;
  // The latest handshake in Unix seconds when the tunnel has exactly one
  // peer whose time is a whole integer other than 0; empty otherwise (no
  // handshake age).
  std::optional<int64_t> handshake;
};

// Tunnels by interface name; a tunnel missing here has no probe address.
using WgDump = std::map<std::string, WgDumpTunnel, std::less<>>;

WgDump ParseWgDump(std::string_view out);

// The command whose output ParseWgShowDump reads: `wg show <ifc> dump`, the
// name shell-quoted, under `timeout` so that a WireGuard process that hangs
// holds the caller up for a second at most.
std::string WgShowDumpCommand(std::string_view ifc);

// The interface in `wg show <ifc> dump`; empty when the output is cut, out
// of shape or not of one interface.
std::optional<WgDevice> ParseWgShowDump(std::string_view out);

// The entry of an interface with these peers: the probe address of the
// single-host allowed IPs (/32; with `v6_hosts` IPv6 /128 too) in the peers'
// order, the handshake when there is exactly one peer with a time other
// than 0.
WgDumpTunnel TunnelFromDevice(const WgDevice& dev, bool v6_hosts);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_DUMP_H_
