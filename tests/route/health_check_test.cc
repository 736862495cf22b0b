#include "route/health_check.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "route/loop_fixture.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using HealthCheckTest = testing::LoopTest;

// The health through a pair gateway's life: each step changes the host or
// the kernel, runs cycles, and the loop's health, the check's answer (the
// kernel read at that moment) and the track file's value say that moment.
TEST_F(HealthCheckTest, FollowsTheTunnelsAndTheKernel) {
  const std::string ok_both =
      "2/2 tunnels up, main wg.a, route through wg.a wg.b";
  struct Step {
    const char* what;
    std::function<void()> change;
    int cycles;
    bool healthy;
    std::string check;
  } steps[] = {
      {"no tunnel", [] {}, 1, false, "fail: no tunnels found\n"},
      {"two tunnels coming up",
       [&] {
         host_.tunnels["wg.a"].rtt_ms = "5";
         host_.tunnels["wg.b"] = {true, "10.1.0.3", "", "40"};
       },
       1, false, "fail: no tunnel up (0/2)\n"},
      {"both up, route programmed", [] {}, successUp - 1, true,
       "ok: " + ok_both + ", in the kernel\n"},
      // Between two reads of the keeper: the check reads the kernel itself.
      {"route deleted by hand", [&] { kernel_.route.present = false; }, 0, true,
       "fail: the kernel does not hold lanefold's route to "
       "10.8.0.0/16 (missing)\n"},
      {"put back by the next cycle", [] {}, 1, true,
       "ok: " + ok_both + ", in the kernel\n"},
      {"replaced by another program",
       // A dwell after the restoration, so that the keeper puts it back
       // at once again (no fight).
       [&] {
         clock_.Advance(minDwell + 1);
         kernel_.route = testing::FakeKernelRoutes::With({"wg.c"});
       },
       0, true,
       "fail: the kernel does not hold lanefold's route to "
       "10.8.0.0/16 (changed outside lanefold)\n"},
      {"put back again", [] {}, 1, true,
       "ok: " + ok_both + ", in the kernel\n"},
      {"the kernel cannot be read", [&] { kernel_.read_error = "EPERM"; }, 0,
       true, "fail: cannot read the kernel's route to 10.8.0.0/16: EPERM\n"},
      {"read again", [&] { kernel_.read_error.clear(); }, 0, true,
       "ok: " + ok_both + ", in the kernel\n"},
      // Past the dwell, b's loss goes in: the route is a alone.
      {"b lost",
       [&] {
         clock_.Advance(minDwell + 1);
         host_.tunnels["wg.b"].rtt_ms = "";
       },
       1, true,
       "ok: 1/2 tunnels up, main wg.a, route through wg.a, in the kernel\n"},
      // a lost and b back within the dwell: b is up, but the route still
      // sends everything into a.
      {"a lost, b back",
       [&] {
         host_.tunnels["wg.a"].rtt_ms = "";
         host_.tunnels["wg.b"].rtt_ms = "40";
       },
       successUp, false,
       "fail: no tunnel of the route is up (1/2 tunnels up, waiting to join "
       "the route)\n"},
      {"the dwell over: b in the route", [&] { clock_.Advance(minDwell); }, 1,
       true,
       "ok: 1/2 tunnels up, main wg.b, route through wg.b, in the kernel\n"},
      {"every tunnel lost", [&] { host_.tunnels["wg.b"].rtt_ms = ""; }, 1,
       false, "fail: no tunnel up (0/2)\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    Cycles(s.cycles);
    const Health h = RouteHealth(loop_);
    EXPECT_EQ(h.healthy, s.healthy) << h.why;
    EXPECT_EQ(CheckAnswer(loop_, &kernel_), s.check);
  }
}

// A programming that failed leaves no route to vouch for; without the route
// watch the check says it took the route as programmed.
TEST_F(HealthCheckTest, NoRouteOrNoWatch) {
  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.route_result = testing::Fail("exit status 2", "RTNETLINK answers");
  Cycles(successUp);
  EXPECT_EQ(CheckAnswer(loop_, &kernel_),
            "fail: no route programmed yet (1/1 tunnels up)\n");
  host_.route_result = testing::Ok();
  clock_.Advance(minDwell + 1);
  Cycle();
  EXPECT_EQ(CheckAnswer(loop_, nullptr),
            "ok: 1/1 tunnels up, main wg.a, route through wg.a (as "
            "programmed: the kernel's route is not watched)\n");
  // A route that could not be found right after its programming has no
  // reference to compare with.
  loop_.TEST_mutable_state().programmed.reference.reset();
  EXPECT_EQ(CheckAnswer(loop_, &kernel_),
            "fail: the route to 10.8.0.0/16 last programmed was not found in "
            "the kernel\n");
}

// The track file: replaced only when its value changes, written again
// after a failed write, with each change in the log.
TEST_F(HealthCheckTest, TrackFileFollowsTheHealth) {
  testing::TempDir dir;
  const std::string path = dir.File("track");
  int writes = 0;
  bool full = false;
  TrackFile track(path, [&](int fd, const void* data, size_t size) {
    ++writes;
    if (full) {
      errno = ENOSPC;
      return ssize_t{-1};
    }
    return write(fd, data, size);
  });
  host_.tunnels["wg.a"].rtt_ms = "5";
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string file;  // empty: no file
    int writes;        // in all, so far
  } steps[] = {
      {"start", [&] { track.Fail("starting"); }, "-254\n", 1},
      {"coming up", [&] { Cycle(), track.Update(loop_); }, "-254\n", 1},
      {"up", [&] { Cycles(successUp - 1), track.Update(loop_); }, "0\n", 2},
      {"still up", [&] { Cycle(), track.Update(loop_); }, "0\n", 2},
      {"lost, and the disk full",
       [&] {
         full = true;
         host_.tunnels["wg.a"].rtt_ms = "";
         Cycle();
         track.Update(loop_);
       },
       "0\n", 3},
      {"tried again", [&] { track.Update(loop_); }, "0\n", 4},
      {"written once there is room",
       [&] {
         full = false;
         track.Update(loop_);
       },
       "-254\n", 5},
      {"stopped: already failed", [&] { track.Fail("lanefold stopped"); },
       "-254\n", 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(dir.Read("track"), s.file);
    EXPECT_EQ(writes, s.writes);
  }
  // No temporary file left beside it.
  EXPECT_NE(access(dir.File(".track.tmp").c_str(), F_OK), 0);
  int changes = 0;
  for (const std::string& m : log_.messages()) {
    if (m.rfind("track file " + path + " now ", 0) == 0) ++changes;
  }
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace lanefold
