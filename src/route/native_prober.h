// Native probes (LANEFOLD_PROBES=native): every tunnel on its own cadence,
// its next probe starting one second after its previous probe ended, so a
// tunnel whose pings go unanswered holds back only itself. With a probe
// interval set (the keeper's Cadence, tunnel/cadence.h), each probe is one
// echo that waits at most the interval, and a tunnel's probes start every
// interval (at once after one that ran over); the tick stays a second.
//
// The worker keeps the schedule; the keeper (route/loop.h) keeps the table.
// Once a second the prober runs a tick, its round: discovery and pruning
// through the keeper and the end of the round, where the keeper decides over
// the latest result of every tunnel. Each probe (link check, the tunnel's
// WireGuard read, pings; see tunnel/native_probe.h) is started through
// TunnelProbes, which reads its answers on the worker's event loop with
// everything else, and hands the reading over there; the next step applies
// the readings that have come to the tunnels' records and tells the keeper
// whether one went down (it then decides at once; a tunnel that came up
// joins at the next tick). So a reading that may take a tunnel down calls
// for a step at once, while at the default cadence an answered one waits
// for the next (a probe start or the tick), and probes due within the
// cadence's start slack of each other start together: with many tunnels the
// worker steps a few times a second, not once per probe. So the
// three-good-probes rule counts a tunnel's own probes, the dwell and fast
// withdrawal work as in a cycle, and a cut main tunnel leaves the route
// right after its own failed probe. A tunnel that discovery no longer lists
// is forgotten: no probe of it starts again, and a reading of it still
// under way is dropped; listed again, it starts afresh once that probe has
// ended, so a tunnel never has two probes at once. A probe begun before the
// kernel announced the tunnel's interface deleted is dropped too, and the
// tunnel probed again at once (ControlLoop::StaleProbe). While discovery
// lists nothing, no probe starts.
//
// Thread rules: NativeProber and its TunnelProbes belong to the worker.
#ifndef LANEFOLD_ROUTE_NATIVE_PROBER_H_
#define LANEFOLD_ROUTE_NATIVE_PROBER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/ip_address.h"
#include "route/loop.h"
#include "route/prober.h"
#include "tunnel/native_probe.h"

namespace lanefold {

// Whether LANEFOLD_PROBES asks for native probes ("native"; anything else,
// or unset, keeps the shell probes).
bool NativeProbesWanted();

// Whether a probe's reading may wait for the worker's next step instead of
// calling for one. An answered probe never takes a tunnel down, and a tunnel it
// brings up joins at the tick: at the default cadence its reading waits (a
// probe start or the tick comes before the tunnel's next probe is due).
// Any other reading may take the tunnel out of the route, and calls for a
// step at once; so does every reading at a cadence, whose next probe is
// due within the interval and is started only once the reading is in.
bool QuietReading(const ProbeReading& reading, const Cadence& cadence);

class NativeProber : public Prober {
 public:
  // `probes` runs the probes; their readings come on the worker's thread.
  // `target`: where a tunnel without a single-host peer is probed
  // (LANEFOLD_PROBE_TARGET), for the hint; empty for none.
  NativeProber(ControlLoop& keeper, Clock& clock, TunnelProbes& probes,
               std::optional<IpAddress> target = std::nullopt);

  ControlLoop::Readings readings() const override {
    return ControlLoop::Readings::kPerTunnel;
  }
  // Whether the tick is due at the clock's current time.
  bool RoundDue() override;
  // Does all that is due now: applies the readings that have come (and
  // tells the keeper whether a tunnel went down), runs the tick when `tick`
  // says so, starts the probes that are due. Returns the boot-clock
  // nanosecond of the next thing due (a reading may come before: the step
  // is then called for at once).
  int64_t Step(bool tick) override;
  // Every tunnel's latest result is at hand: the keeper never asks.
  void RoundNow() override {}
  void SetStepNow(std::function<void()> step_now) override {
    stepNow_ = std::move(step_now);
  }
  std::string_view NoAddressHint() const override;

 private:
  struct Tunnel {
    uint64_t generation = 0;
    bool running = false;
    int64_t nextStart = 0;
    // When the probe under way was due (it may have started early, within
    // the cadence's start slack).
    int64_t due = 0;
  };
  struct Finished {
    std::string ifc;
    uint64_t generation;
    ProbeReading reading;
    int64_t started;
    int64_t ended;
  };

  void Tick(int64_t now);
  void StartProbe(const std::string& ifc, Tunnel& t, int64_t now);
  // A probe's reading is in.
  void Finish(Finished f);

  ControlLoop& keeper_;
  Clock& clock_;
  TunnelProbes& probes_;
  const std::optional<IpAddress> target_;
  // The keeper's, as it stood when the prober was made.
  const Cadence cadence_;
  std::function<void()> stepNow_;

  std::map<std::string, Tunnel> tunnels_;
  // Probes still under way of tunnels forgotten since they began, by name;
  // a tunnel listed again starts no probe while its name is here.
  std::map<std::string, int> draining_;
  uint64_t generations_ = 0;
  std::optional<int64_t> nextTick_;
  bool listed_ = false;
  // Readings posted since the last step.
  std::vector<Finished> finished_;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_NATIVE_PROBER_H_
