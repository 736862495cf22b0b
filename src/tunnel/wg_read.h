// Where a native probe gets its tunnel's peers: WireGuardReader, one
// tunnel's read, which the probe takes injected. HostWireGuardReader is the
// real one: the kernel's WireGuard over generic netlink first, then a
// userspace implementation's control socket (first, for a tunnel it
// answered for last time), and only when neither answers
// `wg show <tunnel> dump` through the command runner, saying so once per
// tunnel with both reasons. Only the tunnel asked for is read, each way
// bounded in time, so a hung WireGuard process holds back only the probe
// of its own tunnel.
//
// Native probes count an IPv6 /128 allowed IP as single-host too.
//
// Thread rules: Read runs on the tunnel's probe thread and may be called for
// several tunnels at once; the runner must allow that (the shell runner
// does).
#ifndef LANEFOLD_TUNNEL_WG_READ_H_
#define LANEFOLD_TUNNEL_WG_READ_H_

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/shell_cmd.h"
#include "host/wg_genl.h"
#include "host/wg_uapi.h"
#include "tunnel/wg_dump.h"

namespace lanefold {

class WireGuardReader {
 public:
  virtual ~WireGuardReader() = default;
  // The tunnel's entry; empty when it could not be read (no probe address).
  virtual std::optional<WgDumpTunnel> Read(const std::string& ifc) = 0;
};

class HostWireGuardReader : public WireGuardReader {
 public:
  explicit HostWireGuardReader(CommandRunner& runner,
                               std::string uapi_dir = kWgUapiDir)
      : runner_(runner), uapi_(std::move(uapi_dir)) {}
  std::optional<WgDumpTunnel> Read(const std::string& ifc) override;

 private:
  CommandRunner& runner_;
  WgGenlReader genl_;
  WgUapiReader uapi_;
  std::mutex mu_;
  std::set<std::string> said_;         // under mu_
  std::set<std::string> socketFirst_;  // under mu_
};

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_READ_H_
