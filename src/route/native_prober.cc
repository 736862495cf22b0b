#include "route/native_prober.h"

#include <algorithm>
#include <unordered_set>

#include "host/env.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

// The tick in boot-clock nanoseconds.
constexpr int64_t kTickNs = nativeTickSeconds * 1'000'000'000LL;

}  // namespace

bool NativeProbesWanted() { return LookupEnv(kEnvProbes) == "native"; }

bool QuietReading(const ProbeReading& reading, const Cadence& cadence) {
  return reading.hasAddress && reading.rtt >= 0 && !cadence.on;
}

NativeProber::NativeProber(ControlLoop& keeper, Clock& clock,
                           TunnelProbes& probes,
                           std::optional<IpAddress> target)
    : keeper_(keeper),
      clock_(clock),
      probes_(probes),
      target_(std::move(target)),
      cadence_(keeper.cadence()) {}

std::string_view NativeProber::NoAddressHint() const {
  if (target_) return {};
  return "set LANEFOLD_PROBE_TARGET to probe a tunnel whose peers have only "
         "subnets as allowed IPs";
}

bool NativeProber::RoundDue() {
  return !nextTick_ || clock_.BootNanoseconds() >= *nextTick_;
}

int64_t NativeProber::Step(bool tick) {
  std::vector<Finished> done;
  done.swap(finished_);
  bool went_down = false;
  for (const Finished& f : done) {
    auto it = tunnels_.find(f.ifc);
    // A tunnel forgotten (and perhaps listed again) since this probe began.
    if (it == tunnels_.end() || it->second.generation != f.generation) {
      if (auto d = draining_.find(f.ifc);
          d != draining_.end() && --d->second == 0)
        draining_.erase(d);
      continue;
    }
    it->second.running = false;
    // Begun before the kernel announced its interface deleted: the reading
    // is of an interface that is gone. It is dropped and the tunnel probed
    // again at once.
    if (keeper_.StaleProbe(f.ifc, f.started)) {
      it->second.nextStart = f.ended;
      continue;
    }
    // From when the probe was due, not when it started: one started early,
    // within the slack, keeps the next to the interval's grid.
    it->second.nextStart = cadence_.NextStart(it->second.due, f.ended);
    if (keeper_.ApplyProbe(f.ifc, f.reading, f.ended - f.started) &&
        !keeper_.state().choice.routes.at(f.ifc).Up)
      went_down = true;
  }

  if (tick) {
    const int64_t now = clock_.BootNanoseconds();
    Tick(now);
    // One tick a second; after a stall the count starts again from now.
    nextTick_ = nextTick_ && now - *nextTick_ < kTickNs ? *nextTick_ + kTickNs
                                                        : now + kTickNs;
  } else {
    keeper_.ReadingsApplied(went_down);
  }

  const int64_t now = clock_.BootNanoseconds();
  int64_t next = nextTick_.value_or(now);
  if (!listed_) return next;
  const int64_t slack = cadence_.StartSlack();
  for (auto& [ifc, t] : tunnels_) {
    // A tunnel listed again waits for the probe of its former listing.
    if (t.running || draining_.count(ifc) != 0) continue;
    if (now + slack >= t.nextStart) {
      StartProbe(ifc, t, now);
    } else {
      next = std::min(next, t.nextStart);
    }
  }
  return next;
}

void NativeProber::Tick(int64_t now) {
  std::vector<std::string> ifcs;
  listed_ = keeper_.Discover(ifcs);
  if (!listed_) return;
  const std::unordered_set<std::string_view> listed(ifcs.begin(), ifcs.end());
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (listed.count(it->first) == 0) {
      if (it->second.running) ++draining_[it->first];
      probes_.Forget(it->first);
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& ifc : ifcs) {
    if (tunnels_.count(ifc) != 0) continue;
    Tunnel& t = tunnels_[ifc];
    t.generation = ++generations_;
    t.nextStart = now;
  }
  keeper_.RoundEnded();
}

void NativeProber::StartProbe(const std::string& ifc, Tunnel& t, int64_t now) {
  t.running = true;
  t.due = std::max(now, t.nextStart);
  probes_.Start(ifc, [this, ifc, generation = t.generation,
                      now](const ProbeReading& reading) {
    Finish({ifc, generation, reading, now, clock_.BootNanoseconds()});
  });
}

void NativeProber::Finish(Finished f) {
  const bool quiet = QuietReading(f.reading, cadence_);
  finished_.push_back(std::move(f));
  if (!quiet && stepNow_) stepNow_();
}

}  // namespace lanefold
