// The probe cadence of native probes and the rules that come with it, as
// pure functions of the readings and a boot-clock time in nanoseconds:
//
// - Cadence: how often a tunnel is probed and how many missed echoes in a
//   row take it down. At the default interval (kDefaultProbeIntervalMs) a
//   probe is what it has always been (sampleCount echoes of pingTimeout
//   each, a pause after it); at any other interval it is one echo that
//   waits at most the interval, and a probe starts every interval. Only
//   then (`on`) do damping and smoothing apply.
// - FlapDamping: the hold-back a tunnel that went down recently must serve,
//   answering every echo, before it comes up again (policy.h's damping).
// - RttSmoothing: an exponentially weighted mean of the round trips, by
//   their age, which the choice of the main tunnel reads with the cadence
//   on.
// - LossWindow: the share of echoes lost over the last lossWindowSeconds.
//
// Thread rules: plain values; a thread that owns one may use it. The keeper
// (route/loop.h) keeps them on the worker.
#ifndef LANEFOLD_TUNNEL_CADENCE_H_
#define LANEFOLD_TUNNEL_CADENCE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "host/env.h"
#include "tunnel/policy.h"

namespace lanefold {

struct Cadence {
  // Milliseconds from the start of a tunnel's probe to the start of its
  // next (at the default: from the end of one to the start of the next).
  int64_t intervalMs = kDefaultProbeIntervalMs;
  // Failed probes in a row that take a tunnel down.
  int64_t downAfter = failDownFast;
  // Any interval but the default: one echo a probe, damping, smoothing.
  bool on = false;

  // Echoes a probe sends (together, where the pinger can; host/icmp.h).
  int echoes() const { return on ? 1 : sampleCount; }
  // How long each echo waits for its answer: the interval, at most
  // pingTimeout (an echo slower than that is as good as lost).
  std::chrono::milliseconds echoWait() const;
  // Boot nanoseconds from the start of a probe that began at `started` and
  // ended at `ended` to the start of the next.
  int64_t NextStart(int64_t started, int64_t ended) const;
  // Boot nanoseconds by which a probe may start early, with another that is
  // due: so the probes of many tunnels start in one wake-up of the worker
  // rather than one each. A tenth of the interval, at most
  // kMaxStartSlackMs.
  int64_t StartSlack() const;
};

inline constexpr int64_t kMaxStartSlackMs = 20;

// The cadence of an interval and a down count, both already checked (see
// host/settings_check.h); nothing for the down count means failDownFast.
Cadence MakeCadence(int64_t interval_ms, std::optional<int64_t> down_after);

class FlapDamping {
 public:
  // The tunnel went down at `now`.
  void Down(int64_t now);
  // The tunnel came up at `now`: from here the hold-back decays.
  void Up(int64_t now);
  // One probe at `now`, answered or not: an unanswered one starts the
  // proof over.
  void Probe(int64_t now, bool answered);
  // The hold-back in force at `now`, in milliseconds: 0 with no recent down.
  int64_t HoldBackMs(int64_t now) const;
  // Whether a tunnel that has its good probes may come up at `now`: it has
  // answered every echo for the hold-back.
  bool Admits(int64_t now) const;
  // Boot nanoseconds a tunnel would have to stay up from `now` for the
  // downs counted to decay to none: how long a tunnel that left the listing
  // is remembered (see route/loop.h).
  int64_t DecayNs(int64_t now) const;

 private:
  // The level at `now`: the downs counted, less one for every full
  // flapWindowSeconds up since `anchor_`.
  int Level(int64_t now) const;

  int level_ = 0;
  bool up_ = false;
  // While up: from when the level decays.
  int64_t anchor_ = 0;
  // Boot nanosecond of the last down; empty before the first.
  std::optional<int64_t> lastDown_;
  // Boot nanosecond of the first answered echo of the current run.
  std::optional<int64_t> answeringSince_;
};

class RttSmoothing {
 public:
  // A round trip of `rtt` microseconds answered at `now`.
  void Add(int64_t now, int64_t rtt);
  // Starts over: the next sample stands alone.
  void Reset() { mean_.reset(); }
  // The smoothed round trip in whole microseconds; nothing before a sample.
  std::optional<int64_t> Micros() const;

 private:
  std::optional<double> mean_;
  int64_t last_ = 0;
};

class LossWindow {
 public:
  void Add(int64_t now, bool answered);
  // The share of echoes lost over the last lossWindowSeconds, from 0 to 1;
  // nothing when none was sent in that time.
  std::optional<double> Lost(int64_t now) const;

 private:
  struct Second {
    int64_t second = -1;
    uint32_t sent = 0;
    uint32_t lost = 0;
  };
  std::array<Second, lossWindowSeconds> seconds_{};
};

// What the cadence keeps of one tunnel beside its health record.
struct Steadiness {
  FlapDamping damping;
  RttSmoothing rtt;
  LossWindow loss;
};

// What the faces say of a tunnel's Steadiness at `now`: the hold-back in
// force in milliseconds, the smoothed round trip in microseconds, and the
// share of echoes lost over the last minute in millionths (each nothing
// before there is one).
struct CadenceFigures {
  int64_t holdBackMs = 0;
  std::optional<int64_t> smoothedRtt;
  std::optional<int64_t> lossPpm;
};
CadenceFigures Figures(const Steadiness& s, int64_t now);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_CADENCE_H_
