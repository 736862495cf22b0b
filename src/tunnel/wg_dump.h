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
// Pure functions, safe from any thread.
#ifndef LANEFOLD_TUNNEL_WG_DUMP_H_
#define LANEFOLD_TUNNEL_WG_DUMP_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_DUMP_H_
