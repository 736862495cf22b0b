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
// WireGuard read, pings; see tunnel/native_probe.h) runs away
// from the worker through a ProbeExecutor and posts its reading to the
// worker's event loop; the next step applies the readings that have come to
// the tunnels' records and tells the keeper whether one went down (it then
// decides at once; a tunnel that came up joins at the next tick). So a
// reading that may take a tunnel down wakes the worker, while at the
// default cadence an answered one waits quietly for its next turn (a probe
// start or the tick), and probes due within the cadence's start slack of
// each other start together: with many tunnels the worker wakes a few
// times a second, not twice per tunnel. So the
// three-good-probes rule counts a tunnel's own probes, the dwell and fast
// withdrawal work as in a cycle, and a cut main tunnel leaves the route
// right after its own failed probe. A
// tunnel that discovery no longer lists is forgotten: no probe of it starts
// again, and a reading of it still under way is dropped; listed again, it
// starts afresh once that probe has ended, so a tunnel never has two probes
// at once. A probe begun before the kernel announced the tunnel's
// interface deleted is dropped too, and the tunnel probed again at once
// (ControlLoop::StaleProbe). While discovery lists nothing, no probe
// starts.
//
// Thread rules: NativeProber belongs to the worker, except Post(), which the
// probes call from their threads: it hands the reading to the worker as a
// task on its event loop. The executor's threads run NativeProbe with the
// WireGuard reader, the link reader, the pinger and the clock, which must
// allow that; a read or an echo that hangs holds back only its own tunnel's
// thread, and each is bounded in time, so the executor's shutdown waits for
// a bounded time too.
#ifndef LANEFOLD_ROUTE_NATIVE_PROBER_H_
#define LANEFOLD_ROUTE_NATIVE_PROBER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "host/icmp.h"
#include "host/rtnl_link.h"
#include "route/loop.h"
#include "route/prober.h"
#include "tunnel/native_probe.h"
#include "tunnel/wg_read.h"

namespace lanefold {

// Whether LANEFOLD_PROBES asks for native probes ("native"; anything else,
// or unset, keeps the shell probes).
bool NativeProbesWanted();

// Whether a probe's reading may wait for the worker's next turn instead of
// waking it. An answered probe never takes a tunnel down, and a tunnel it
// brings up joins at the tick: at the default cadence its reading waits (a
// probe start or the tick comes before the tunnel's next probe is due).
// Any other reading may take the tunnel out of the route, and wakes the
// worker at once; so does every reading at a cadence, whose next probe is
// due within the interval and is started only once the reading is in.
bool QuietReading(const ProbeReading& reading, const Cadence& cadence);

// Runs a tunnel's probe work away from the caller.
class ProbeExecutor {
 public:
  virtual ~ProbeExecutor() = default;
  // Runs `work` for tunnel `ifc`; the caller starts at most one at a time
  // per tunnel.
  virtual void Start(const std::string& ifc, std::function<void()> work) = 0;
  // The tunnel is gone: work not yet begun is dropped; work under way ends
  // in its own time.
  virtual void Forget(const std::string& ifc) = 0;
};

// One thread per tunnel, started at its first probe and ended when the
// tunnel is forgotten (or at destruction, which waits for work under way:
// at most one probe: a bounded WireGuard read, one ping wait, as a
// probe's echoes wait together).
class ThreadExecutor : public ProbeExecutor {
 public:
  ThreadExecutor() = default;
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void Start(const std::string& ifc, std::function<void()> work) override;
  void Forget(const std::string& ifc) override;
  // Drops work not yet begun and waits for all threads to end. Whoever
  // receives the work's results must outlive this call.
  void Shutdown();
  // Threads alive, those of forgotten tunnels included until they are
  // joined; for tests.
  size_t threads() const { return slots_.size() + retired_.size(); }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> work;
    bool stop = false;
    bool ended = false;  // under mu
    std::thread thread;
  };
  static void Serve(Slot& slot);
  // Joins the threads of forgotten tunnels that have ended.
  void Reap(bool wait);

  std::map<std::string, std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Slot>> retired_;
  bool warned_ = false;
};

class NativeProber : public Prober {
 public:
  // Readings reach the worker as tasks posted to `events`, which the worker
  // runs. `target`: where a tunnel without a single-host peer is probed
  // (LANEFOLD_PROBE_TARGET); empty for none.
  NativeProber(ControlLoop& keeper, WireGuardReader& wg, Clock& clock,
               LinkReader& links, Pinger& pinger, ProbeExecutor& executor,
               EventLoop& events,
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

  // Called by probe work, from any thread.
  void Post(const std::string& ifc, uint64_t generation,
            const ProbeReading& reading, int64_t started);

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

  ControlLoop& keeper_;
  WireGuardReader& wg_;
  Clock& clock_;
  LinkReader& links_;
  Pinger& pinger_;
  ProbeExecutor& executor_;
  EventLoop& events_;
  const std::optional<IpAddress> target_;
  // The keeper's, as it stood when the prober was made; the probe threads
  // read this copy.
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
