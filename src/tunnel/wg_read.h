// Where a native probe gets its tunnel's peers: WireGuardReader, one
// tunnel's read, which the probe takes injected. HostWireGuardReader is the
// real one: the kernel's WireGuard over generic netlink first, then a
// userspace implementation's control socket (first, for a tunnel it
// answered for last time), and only when neither answers
// `wg show <tunnel> dump` through the command runner, saying so once per
// tunnel with both reasons. Only the tunnel asked for is read, each way
// bounded in time, so a hung WireGuard process holds back only the probe
// of its own tunnel: the kernel answers at once, the control socket is
// read on the caller's event loop, and the command runs on a thread of the
// tunnel's own, started the first time it is needed.
//
// Native probes count an IPv6 /128 allowed IP as single-host too.
//
// Thread rules: Start, Read and Forget belong to one thread; Start's `done`
// runs on the thread of the loop it is given, which must not run its reads
// after the reader is gone. The runner must allow being called from the
// tunnels' threads (the shell runner does).
#ifndef LANEFOLD_TUNNEL_WG_READ_H_
#define LANEFOLD_TUNNEL_WG_READ_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/event_loop.h"
#include "base/thread_executor.h"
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

  using ReadDone = std::function<void(std::optional<WgDumpTunnel>)>;
  // Read without blocking: `done` runs on `loop`'s thread with what Read
  // would return, once, and never within this call. Here it is Read, its
  // result handed over at the loop's next turn.
  virtual void Start(EventLoop& loop, const std::string& ifc, ReadDone done) {
    loop.Soon([entry = Read(ifc), done = std::move(done)] { done(entry); });
  }
  // The tunnel is no longer probed: what is kept for it may go.
  virtual void Forget(const std::string& /*ifc*/) {}
  // Why the latest read of `ifc` gave no entry, for operators, escaped for
  // the log; empty when it gave one, or when the reader cannot tell.
  virtual std::string Unreadable(const std::string& /*ifc*/) const {
    return {};
  }
};

class HostWireGuardReader : public WireGuardReader {
 public:
  // `uapi_bound`: how long a control socket's answer is waited for.
  explicit HostWireGuardReader(
      CommandRunner& runner, std::string uapi_dir = kWgUapiDir,
      std::chrono::milliseconds uapi_bound = std::chrono::milliseconds(1000))
      : runner_(runner), uapi_(std::move(uapi_dir), uapi_bound) {}
  // Start, waited for on a loop of its own.
  std::optional<WgDumpTunnel> Read(const std::string& ifc) override;
  void Start(EventLoop& loop, const std::string& ifc, ReadDone done) override;
  // Ends the tunnel's thread, if it has one.
  void Forget(const std::string& ifc) override {
    commands_.Forget(ifc);
    unreadable_.erase(ifc);
  }
  // Each way's failure: the kernel's, the control socket's and `wg show`'s.
  std::string Unreadable(const std::string& ifc) const override;

  // Tests only: the kernel's read, in place of generic netlink's.
  using KernelRead = std::function<Error(const std::string& ifc, WgDevice&)>;
  void TEST_set_kernel_read(KernelRead read) { kernelRead_ = std::move(read); }

 private:
  // The kernel's answer, else the socket's unless it was asked already
  // (`socket`: its error then), else the command.
  void AfterSocket(EventLoop& loop, const std::string& ifc, bool socket_first,
                   const Error& socket, ReadDone done);
  void Command(EventLoop& loop, const std::string& ifc, const Error& kernel,
               const Error& socket, ReadDone done);

  CommandRunner& runner_;
  WgGenlReader genl_;
  KernelRead kernelRead_;  // empty: genl_
  WgUapiReader uapi_;
  std::set<std::string> said_;
  std::set<std::string> socketFirst_;
  // Why the latest read of a tunnel gave nothing; no key after an entry.
  std::map<std::string, std::string> unreadable_;
  // Last: its threads use the members above, and end first.
  ThreadExecutor commands_{"wg show thread", "running wg show on the worker"};
};

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_READ_H_
