#include "tunnel/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lanefold {

void QualityWindow::Add(int64_t now, std::optional<int64_t> rtt_us) {
  if (!samples_.empty()) now = std::max(now, samples_.back().at);
  Expire(now);
  Sample s;
  s.at = now;
  s.answered = rtt_us.has_value() && *rtt_us >= 0;
  if (s.answered) {
    if (lastRtt_) {
      s.step = std::llabs(*rtt_us - *lastRtt_);
      ++steps_;
      stepSum_ += *s.step;
    }
    lastRtt_ = *rtt_us;
  } else {
    ++lost_;
  }
  samples_.push_back(s);
}

void QualityWindow::Expire(int64_t now) {
  while (!samples_.empty() && now - samples_.front().at >= windowNs_) {
    const bool answered = samples_.front().answered;
    if (!answered) --lost_;
    // The first answered echo in the window has no step: the one it was
    // taken against left before it.
    samples_.pop_front();
    if (!answered) continue;
    // The next answered echo is the first now; each lost echo between is
    // passed over once, when the answered one before it leaves.
    for (Sample& s : samples_) {
      if (!s.answered) continue;
      if (s.step) {
        --steps_;
        stepSum_ -= *s.step;
        s.step.reset();
      }
      break;
    }
  }
  if (static_cast<int64_t>(samples_.size()) == lost_) lastRtt_.reset();
}

int64_t QualityWindow::Samples(int64_t now) {
  Expire(now);
  return static_cast<int64_t>(samples_.size());
}

std::optional<double> QualityWindow::Loss(int64_t now) {
  Expire(now);
  if (samples_.empty()) return std::nullopt;
  return static_cast<double>(lost_) / static_cast<double>(samples_.size());
}

std::optional<int64_t> QualityWindow::Jitter(int64_t now) {
  Expire(now);
  if (steps_ == 0) return std::nullopt;
  return std::llround(static_cast<double>(stepSum_) /
                      static_cast<double>(steps_));
}

}  // namespace lanefold
