#include "tunnel/wg_read.h"

#include "base/log.h"
#include "base/log_name.h"

namespace lanefold {

std::optional<WgDumpTunnel> HostWireGuardReader::Read(const std::string& ifc) {
  WgDevice dev;
  bool socket_first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    socket_first = socketFirst_.count(ifc) != 0;
  }
  // A tunnel that the control socket answered for last time is asked there
  // first: on a host with the kernel module, a userspace tunnel would
  // otherwise cost a refused kernel request each probe.
  Error socket;
  if (socket_first) {
    socket = uapi_.Read(ifc, dev);
    if (socket.ok()) return TunnelFromDevice(dev);
  }
  const Error kernel = genl_.Read(ifc, dev);
  if (kernel.ok()) {
    if (socket_first) {
      std::lock_guard<std::mutex> lock(mu_);
      socketFirst_.erase(ifc);
    }
    return TunnelFromDevice(dev);
  }
  if (!socket_first) {
    socket = uapi_.Read(ifc, dev);
    if (socket.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      socketFirst_.insert(ifc);
      return TunnelFromDevice(dev);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (said_.insert(ifc).second) {
      writeLog(EscapeLogName(ifc) + ": WireGuard not readable in process (" +
                   EscapeLogName(kernel.text()) + "; " +
                   EscapeLogName(socket.text()) + "): reading it with wg show",
               LogPriority::kWarning);
    }
  }
  const CommandResult r = runner_.Run(WgShowDumpCommand(ifc), false);
  if (r.err.failed()) return std::nullopt;
  const std::optional<WgDevice> shown = ParseWgShowDump(r.out);
  if (!shown) return std::nullopt;
  return TunnelFromDevice(*shown);
}

}  // namespace lanefold
