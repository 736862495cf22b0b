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

std::string HostWireGuardReader::Unreadable(const std::string& ifc) const {
  auto it = unreadable_.find(ifc);
  return it == unreadable_.end() ? std::string() : it->second;
}

void HostWireGuardReader::Start(EventLoop& loop, const std::string& ifc,
                                ReadDone in_done) {
  // Every way to an entry ends here: what was kept of a failure goes.
  ReadDone done =
      [this, ifc, in_done = std::move(in_done)](std::optional<WgDumpTunnel> e) {
        if (e) unreadable_.erase(ifc);
        in_done(std::move(e));
      };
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
  // What the reason says when `wg show` fails too: each way's failure, the
  // control socket's among them (a hung, refusing or garbled socket is what
  // leaves a userspace tunnel unreadable).
  std::string why = EscapeLogName(kernel.text()) + "; " +
                    EscapeLogName(socket.text()) + "; wg show: ";
  commands_.Start(ifc, [this, &loop, ifc, why = std::move(why),
                        done = std::move(done)]() mutable {
    const CommandResult r = runner_.Run(WgShowDumpCommand(ifc), false);
    std::optional<WgDumpTunnel> entry;
    if (r.err.failed()) {
      why += EscapeLogName(r.err.text());
      const std::string_view err = r.errout;
      if (const std::string_view line = err.substr(0, err.find('\n'));
          !line.empty())
        why += ": " + EscapeLogName(line);
    } else if (const std::optional<WgDevice> shown = ParseWgShowDump(r.out)) {
      entry = TunnelFromDevice(*shown);
    } else {
      why += "its output is not one interface's dump";
    }
    loop.Post(
        [this, ifc, entry = std::move(entry), why = std::move(why), done] {
          if (!entry) unreadable_[ifc] = why;
          done(entry);
        });
  });
}

}  // namespace lanefold
