// One probe of a tunnel without a process per step: the link check over
// rtnetlink, the probe address and the handshake read from the tunnel's
// WireGuard (tunnel/wg_read.h), and sampleCount ICMP echoes through the
// tunnel's interface, each waiting up to pingTimeout seconds. The outcomes
// are those of the shell probes: only the probe address's ProbeTarget is
// pinged, the handshake age follows the same rules, and the round-trip time
// is the mean of the answered echoes in whole microseconds, -1 when none
// answered. A tunnel whose peers have no single-host allowed IP is probed
// at the operator's probe target (LANEFOLD_PROBE_TARGET) when there is one;
// a tunnel whose WireGuard could not be read has no probe address. The
// address to ping is looked at first (ProbeRefusal, with `local` when
// given): no echo goes to a refused one.
//
// NativeProbe is one probe, waited for; LoopProbes starts probes on the
// worker's event loop and hands each reading over when it is in, so any
// number of tunnels are probed at once on one thread: the link check and
// the kernel's WireGuard answer at once, and the rest (a control socket's
// answer, the echoes' answers) is read as it comes. A tunnel whose
// WireGuard hangs or whose echoes go unanswered holds back only itself.
//
// Thread rules: NativeProbe may run on any thread, given that its readers,
// pinger and clock may (the real ones may). LoopProbes belongs to the
// thread that runs its loop.
#ifndef LANEFOLD_TUNNEL_NATIVE_PROBE_H_
#define LANEFOLD_TUNNEL_NATIVE_PROBE_H_

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/event_loop.h"
#include "host/icmp.h"
#include "host/ip_address.h"
#include "host/local_address.h"
#include "host/rtnl_link.h"
#include "tunnel/cadence.h"
#include "tunnel/health.h"
#include "tunnel/wg_read.h"

namespace lanefold {

// `target`: the address probed through a tunnel without a single-host
// peer; empty: such a tunnel has no probe address. `cadence` says how many
// echoes and how long each waits (tunnel/cadence.h; the default: as above).
ProbeReading NativeProbe(const std::string& ifc, WireGuardReader& wg,
                         LinkReader& links, Pinger& pinger, Clock& clock,
                         const std::optional<IpAddress>& target,
                         const Cadence& cadence = Cadence(),
                         LocalAddresses* local = nullptr);

// Probes tunnels without waiting for them.
class TunnelProbes {
 public:
  using Done = std::function<void(const ProbeReading&)>;
  virtual ~TunnelProbes() = default;
  // Starts a probe of `ifc`: `done` runs with its reading, once, on the
  // caller's thread, and never within this call. The caller starts at
  // most one probe at a time per tunnel.
  virtual void Start(const std::string& ifc, Done done) = 0;
  // The tunnel is no longer probed.
  virtual void Forget(const std::string& ifc) = 0;
};

// NativeProbe's steps, each started when the last has answered, on `loop`.
class LoopProbes : public TunnelProbes {
 public:
  // The readers, the pinger and the clock outlive the probes' readings.
  LoopProbes(EventLoop& loop, WireGuardReader& wg, LinkReader& links,
             Pinger& pinger, Clock& clock, std::optional<IpAddress> target,
             const Cadence& cadence = Cadence(),
             LocalAddresses* local = nullptr)
      : loop_(loop),
        wg_(wg),
        links_(links),
        pinger_(pinger),
        clock_(clock),
        target_(std::move(target)),
        cadence_(cadence),
        local_(local) {}
  void Start(const std::string& ifc, Done done) override;
  void Forget(const std::string& ifc) override { wg_.Forget(ifc); }

 private:
  EventLoop& loop_;
  WireGuardReader& wg_;
  LinkReader& links_;
  Pinger& pinger_;
  Clock& clock_;
  const std::optional<IpAddress> target_;
  const Cadence cadence_;
  LocalAddresses* local_;
};

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_NATIVE_PROBE_H_
