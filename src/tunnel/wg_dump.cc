/*
 * Parses a tab-separated WireGuard dump into a device and reduces a device to the entry a probe
 * needs. Parsing is all or nothing: one malformed line, prefix or timestamp discards the whole
 * dump, so TunnelFromDevice is not handed a partial peer list.
 */
#include "tunnel/wg_dump.h"

#include <vector>

#include "base/parse.h"
#include "host/quote.h"
#include "host/wg_uapi.h"

namespace lanefold {
namespace {

// Keeps empty fields and returns at least one part, so lines[0] below exists even when the text is
// empty.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

constexpr size_t kInterfaceFields = 4;
constexpr size_t kPeerFields = 8;
constexpr size_t kAllowedIpsField = 3;
constexpr size_t kHandshakeField = 4;

}  // namespace

std::string WgShowDumpCommand(std::string_view ifc) {
  return "timeout 1 wg show " + ShellQuote(ifc) + " dump";
}

std::optional<WgDevice> ParseWgShowDump(std::string_view out) {
  // Cut: the last line did not come whole.
  if (out.empty() || out.back() != '\n') return std::nullopt;
  // Left in place, the final line feed would add an empty last line that fails the peer field
  // count.
  out.remove_suffix(1);
  const std::vector<std::string_view> lines = Split(out, '\n');
  if (Split(lines[0], '\t').size() != kInterfaceFields) return std::nullopt;
  WgDevice dev;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = Split(lines[i], '\t');
    if (f.size() != kPeerFields) return std::nullopt;
    WgPeer peer;
    peer.publicKey = std::string(f[0]);
    // A peer without allowed IPs is valid and must not reach the prefix parser, whose failure
    // rejects the dump.
    if (f[kAllowedIpsField] != "(none)") {
      for (std::string_view ip : Split(f[kAllowedIpsField], ',')) {
        const std::optional<IpPrefix> p = ParseWgAllowedIp(ip);
        if (!p) return std::nullopt;
        peer.allowedIps.push_back(*p);
      }
    }
    const std::optional<int64_t> ts = ParseInt64(f[kHandshakeField]);
    if (!ts) return std::nullopt;
    peer.handshake = *ts;
    dev.peers.push_back(std::move(peer));
  }
  return dev;
}

WgDumpTunnel TunnelFromDevice(const WgDevice& dev) {
  WgDumpTunnel t;
  for (const WgPeer& peer : dev.peers) {
    for (const IpPrefix& p : peer.allowedIps) {
      if (p.len != static_cast<int>(AddressSize(p.addr)) * 8) continue;
      if (!t.probe.empty()) t.probe += '\n';
      t.probe += AddressText(p.addr);
    }
  }
  // With two peers the handshake stays empty, even if only one has a time.
  if (dev.peers.size() == 1 && dev.peers[0].handshake != 0)
    t.handshake = dev.peers[0].handshake;
  return t;
}

}  // namespace lanefold
