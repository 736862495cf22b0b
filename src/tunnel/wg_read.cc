#include "tunnel/wg_read.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/log_name.h"

namespace lanefold {

std::optional<WgDumpTunnel> HostWireGuardReader::Read(const std::string& ifc) {
  EventLoop loop(*SystemClock());
  bool got = false;
  std::optional<WgDumpTunnel> entry;
  Start(loop, ifc, [&](std::optional<WgDumpTunnel> e) {
    entry = std::move(e);
    got = true;
  });
  while (!got) loop.RunOnce(true);
  return entry;
}

void HostWireGuardReader::Start(EventLoop& loop, const std::string& ifc,
                                ReadDone done) {
  // A tunnel that the control socket answered for last time is asked there
  // first: on a host with the kernel module, a userspace tunnel would
  // otherwise cost a refused kernel request each probe.
  if (socketFirst_.count(ifc) == 0)
    return AfterSocket(loop, ifc, false, Error::None(), std::move(done));
  uapi_.Start(loop, ifc,
              [this, &loop, ifc, done = std::move(done)](const Error& err,
                                                         WgDevice dev) {
                if (err.ok()) return done(TunnelFromDevice(dev));
                AfterSocket(loop, ifc, true, err, done);
              });
}

void HostWireGuardReader::AfterSocket(EventLoop& loop, const std::string& ifc,
                                      bool socket_first, const Error& socket,
                                      ReadDone done) {
  WgDevice dev;
  const Error kernel =
      kernelRead_ ? kernelRead_(ifc, dev) : genl_.Read(ifc, dev);
  if (kernel.ok()) {
    socketFirst_.erase(ifc);
    // Never within Start: at the loop's next turn.
    loop.Soon([entry = TunnelFromDevice(dev), done = std::move(done)] {
      done(entry);
    });
    return;
  }
  if (socket_first) return Command(loop, ifc, kernel, socket, std::move(done));
  uapi_.Start(loop, ifc,
              [this, &loop, ifc, kernel, done = std::move(done)](
                  const Error& err, WgDevice dev) {
                if (err.ok()) {
                  socketFirst_.insert(ifc);
                  return done(TunnelFromDevice(dev));
                }
                Command(loop, ifc, kernel, err, done);
              });
}

void HostWireGuardReader::Command(EventLoop& loop, const std::string& ifc,
                                  const Error& kernel, const Error& socket,
                                  ReadDone done) {
  if (said_.insert(ifc).second) {
    writeLog(EscapeLogName(ifc) + ": WireGuard not readable in process (" +
                 EscapeLogName(kernel.text()) + "; " +
                 EscapeLogName(socket.text()) + "): reading it with wg show",
             LogPriority::kWarning);
  }
  // The command may take its whole bound: on the tunnel's own thread.
  commands_.Start(ifc, [this, &loop, ifc, done = std::move(done)] {
    const CommandResult r = runner_.Run(WgShowDumpCommand(ifc), false);
    std::optional<WgDumpTunnel> entry;
    if (!r.err.failed()) {
      if (const std::optional<WgDevice> shown = ParseWgShowDump(r.out))
        entry = TunnelFromDevice(*shown);
    }
    loop.Post([entry = std::move(entry), done] { done(entry); });
  });
}

}  // namespace lanefold
