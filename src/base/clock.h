// Clocks. The daemon reads two clocks: the wall clock (Unix seconds, for log
// times and handshake ages) and a monotonic clock that counts suspend (for
// the dwell between route changes, so a clock step never freezes failover,
// and, in nanoseconds, for the duration of a cycle).
// Code that needs time takes a Clock so tests can drive it by hand.
// SystemClock() is stateless and safe from any thread.
#ifndef LANEFOLD_BASE_CLOCK_H_
#define LANEFOLD_BASE_CLOCK_H_

#include <cstdint>
#include <string>

namespace lanefold {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch, fraction dropped.
  virtual int64_t WallSeconds() = 0;
  // Whole seconds of CLOCK_BOOTTIME, fraction dropped.
  virtual int64_t BootSeconds() = 0;
  // Nanoseconds of CLOCK_BOOTTIME, for measuring short durations.
  virtual int64_t BootNanoseconds() = 0;
};

Clock* SystemClock();

// "YYYY-MM-DD HH:MM:SS" of the given Unix second in the host's local time.
std::string FormatLocalTime(int64_t unix_seconds);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_CLOCK_H_
