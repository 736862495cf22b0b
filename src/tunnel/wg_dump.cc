#include "tunnel/wg_dump.h"

#include <vector>

#include "base/parse.h"
#include "host/quote.h"
#include "host/wg_uapi.h"

namespace lanefold {
namespace {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

constexpr size_t kInterfaceFields = 5;
constexpr size_t kPeerFields = 9;
constexpr size_t kAllowedIpsField = 4;
constexpr size_t kHandshakeField = 5;

struct Building {
  WgDumpTunnel tunnel;
  int peers = 0;
  std::string_view handshake;
  bool bad = false;
};

}  // namespace

WgDump ParseWgDump(std::string_view out) {
  std::map<std::string_view, Building> seen;
  // Names of which only a beginning survived a cut: every tunnel whose name
  // starts so may have lost lines.
  std::vector<std::string_view> cut_prefixes;
  bool all_bad = false;
  std::string_view current;
  bool have_current = false;

  while (!out.empty() && !all_bad) {
    const size_t nl = out.find('\n');
    const bool cut = nl == std::string_view::npos;
    const std::string_view line = out.substr(0, nl);
    out.remove_prefix(cut ? out.size() : nl + 1);
    const std::vector<std::string_view> fields = Split(line, '\t');
    if (cut) {
      if (fields.size() > 1) {
        seen[fields[0]].bad = true;
      } else {
        cut_prefixes.push_back(fields[0]);
      }
      break;
    }
    if (fields.size() == kInterfaceFields) {
      auto [it, inserted] = seen.try_emplace(fields[0]);
      // Listed twice: which of the two is right cannot be told.
      if (!inserted) it->second.bad = true;
      current = fields[0];
      have_current = true;
    } else if (fields.size() == kPeerFields && have_current &&
               fields[0] == current) {
      Building& b = seen[current];
      ++b.peers;
      b.handshake = fields[kHandshakeField];
      for (std::string_view ip : Split(fields[kAllowedIpsField], ',')) {
        constexpr std::string_view kHost = "/32";
        if (ip.size() < kHost.size() ||
            ip.substr(ip.size() - kHost.size()) != kHost)
          continue;
        if (!b.tunnel.probe.empty()) b.tunnel.probe += '\n';
        b.tunnel.probe += ip.substr(0, ip.size() - kHost.size());
      }
    } else if (fields.size() > 1) {
      // Out of shape or out of place, but its tunnel is known.
      seen[fields[0]].bad = true;
    } else {
      // A line without a tab belongs to no tunnel that can be named.
      all_bad = true;
    }
  }

  WgDump dump;
  if (all_bad) return dump;
  for (auto& [name, b] : seen) {
    if (b.bad) continue;
    bool lost = false;
    for (std::string_view prefix : cut_prefixes)
      lost = lost || name.substr(0, prefix.size()) == prefix;
    if (lost) continue;
    // With several peers, or none, there is no one handshake to go by.
    if (b.peers == 1) {
      std::optional<int64_t> ts = ParseInt64(b.handshake);
      if (ts && *ts != 0) b.tunnel.handshake = ts;
    }
    dump.emplace(std::string(name), std::move(b.tunnel));
  }
  return dump;
}

std::string WgShowDumpCommand(std::string_view ifc) {
  return "timeout 1 wg show " + ShellQuote(ifc) + " dump";
}

std::optional<WgDevice> ParseWgShowDump(std::string_view out) {
  // Cut: the last line did not come whole.
  if (out.empty() || out.back() != '\n') return std::nullopt;
  out.remove_suffix(1);
  const std::vector<std::string_view> lines = Split(out, '\n');
  if (Split(lines[0], '\t').size() != kInterfaceFields - 1) return std::nullopt;
  WgDevice dev;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = Split(lines[i], '\t');
    if (f.size() != kPeerFields - 1) return std::nullopt;
    WgPeer peer;
    peer.publicKey = std::string(f[0]);
    if (f[kAllowedIpsField - 1] != "(none)") {
      for (std::string_view ip : Split(f[kAllowedIpsField - 1], ',')) {
        const std::optional<IpPrefix> p = ParseWgAllowedIp(ip);
        if (!p) return std::nullopt;
        peer.allowedIps.push_back(*p);
      }
    }
    const std::optional<int64_t> ts = ParseInt64(f[kHandshakeField - 1]);
    if (!ts) return std::nullopt;
    peer.handshake = *ts;
    dev.peers.push_back(std::move(peer));
  }
  return dev;
}

WgDumpTunnel TunnelFromDevice(const WgDevice& dev, bool v6_hosts) {
  WgDumpTunnel t;
  for (const WgPeer& peer : dev.peers) {
    for (const IpPrefix& p : peer.allowedIps) {
      if (p.len != static_cast<int>(AddressSize(p.addr)) * 8) continue;
      if (p.addr.v6 && !v6_hosts) continue;
      if (!t.probe.empty()) t.probe += '\n';
      t.probe += AddressText(p.addr);
    }
  }
  if (dev.peers.size() == 1 && dev.peers[0].handshake != 0)
    t.handshake = dev.peers[0].handshake;
  return t;
}

}  // namespace lanefold
