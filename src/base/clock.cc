/*
 * Reads the kernel's clocks and renders Unix seconds as local time text. A failed clock read gives
 * 0 and a failed conversion an all-zero date, so callers always get a value.
 */
#include "base/clock.h"

#include <time.h>

#include <cstdio>

namespace lanefold {
namespace {

class RealClock : public Clock {
 public:
  int64_t WallSeconds() override { return ReadSeconds(CLOCK_REALTIME); }
  int64_t BootSeconds() override { return ReadSeconds(CLOCK_BOOTTIME); }
  int64_t BootNanoseconds() override {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    // Widened before the multiplication, so a 32-bit tv_sec cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

 private:
  static int64_t ReadSeconds(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    // tv_nsec is never negative, so tv_sec already is the truncated value,
    // also before 1970.
    return static_cast<int64_t>(ts.tv_sec);
  }
};

}  // namespace

Clock* SystemClock() {
  // Built once, on the first call; callers share it and must not delete it.
  static RealClock clock;
  return &clock;
}

std::string FormatLocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return "0000-00-00 00:00:00";
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
  if (n < 0) return "0000-00-00 00:00:00";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace lanefold
