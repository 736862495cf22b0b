#include "tunnel/cadence.h"

#include <algorithm>
#include <cmath>

namespace lanefold {
namespace {

constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kFlapWindowNs = flapWindowSeconds * kSecondNs;
// The default interval is the native probes' pause as it always was.
static_assert(kDefaultProbeIntervalMs == nativeProbePauseSeconds * 1000);

// The level at which the hold-back reaches its cap: levels above it would
// only lengthen the decay.
constexpr int MaxLevel() {
  int level = 1;
  for (int64_t ms = holdBackBaseMs; ms < holdBackCapMs; ms *= 2) ++level;
  return level;
}

}  // namespace

std::chrono::milliseconds Cadence::echoWait() const {
  if (!on) return std::chrono::seconds(pingTimeout);
  return std::chrono::milliseconds(
      std::min<int64_t>(intervalMs, int64_t{pingTimeout} * 1000));
}

int64_t Cadence::NextStart(int64_t started, int64_t ended) const {
  // At the default a pause follows the probe; otherwise probes start at a
  // steady rate, and one that ran over is followed at once.
  if (!on) return ended + intervalMs * kMsNs;
  return std::max(started + intervalMs * kMsNs, ended);
}

int64_t Cadence::StartSlack() const {
  return std::min(intervalMs / 10, kMaxStartSlackMs) * kMsNs;
}

Cadence MakeCadence(int64_t interval_ms, std::optional<int64_t> down_after) {
  Cadence c;
  c.intervalMs = interval_ms;
  c.downAfter = down_after.value_or(failDownFast);
  c.on = interval_ms != kDefaultProbeIntervalMs;
  return c;
}

int FlapDamping::Level(int64_t now) const {
  if (!up_ || level_ == 0) return level_;
  const int64_t windows = std::max<int64_t>(0, now - anchor_) / kFlapWindowNs;
  return static_cast<int>(std::max<int64_t>(0, level_ - windows));
}

void FlapDamping::Down(int64_t now) {
  level_ = std::min(Level(now) + 1, MaxLevel());
  up_ = false;
  lastDown_ = now;
  answeringSince_.reset();
}

void FlapDamping::Up(int64_t now) {
  up_ = true;
  anchor_ = now;
}

void FlapDamping::Probe(int64_t now, bool answered) {
  if (!answered) {
    answeringSince_.reset();
  } else if (!answeringSince_) {
    answeringSince_ = now;
  }
}

int64_t FlapDamping::HoldBackMs(int64_t now) const {
  const int level = Level(now);
  if (level == 0) return 0;
  return std::min(holdBackCapMs, holdBackBaseMs << (level - 1));
}

bool FlapDamping::Admits(int64_t now) const {
  const int64_t hold = HoldBackMs(now);
  if (hold == 0) return true;
  return answeringSince_ && now - *answeringSince_ >= hold * kMsNs;
}

int64_t FlapDamping::DecayNs(int64_t now) const {
  return int64_t{Level(now)} * kFlapWindowNs;
}

void RttSmoothing::Add(int64_t now, int64_t rtt) {
  if (rtt < 0) return;
  const double sample = static_cast<double>(rtt);
  if (!mean_) {
    mean_ = sample;
    last_ = now;
    return;
  }
  // The weight of a sample grows with the time since the last, so the mean
  // spans about rttSmoothingSeconds whatever the interval.
  const double dt = static_cast<double>(std::max<int64_t>(0, now - last_));
  const double a =
      1.0 -
      std::exp(-dt / static_cast<double>(rttSmoothingSeconds * kSecondNs));
  *mean_ += a * (sample - *mean_);
  last_ = now;
}

std::optional<int64_t> RttSmoothing::Micros() const {
  if (!mean_) return std::nullopt;
  return std::llround(*mean_);
}

void LossWindow::Add(int64_t now, bool answered) {
  const int64_t second = now / kSecondNs;
  Second& s = seconds_[static_cast<size_t>(second % lossWindowSeconds)];
  if (s.second != second) s = Second{second, 0, 0};
  ++s.sent;
  if (!answered) ++s.lost;
}

std::optional<double> LossWindow::Lost(int64_t now) const {
  const int64_t second = now / kSecondNs;
  uint64_t sent = 0;
  uint64_t lost = 0;
  for (const Second& s : seconds_) {
    if (s.second < 0 || s.second > second ||
        s.second <= second - lossWindowSeconds)
      continue;
    sent += s.sent;
    lost += s.lost;
  }
  if (sent == 0) return std::nullopt;
  return static_cast<double>(lost) / static_cast<double>(sent);
}

CadenceFigures Figures(const Steadiness& s, int64_t now) {
  CadenceFigures f;
  f.holdBackMs = s.damping.HoldBackMs(now);
  f.smoothedRtt = s.rtt.Micros();
  if (const std::optional<double> lost = s.loss.Lost(now))
    f.lossPpm = std::llround(*lost * 1e6);
  return f;
}

}  // namespace lanefold
