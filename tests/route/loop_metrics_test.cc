/*
 * Checks the daemon's metrics both as the text file LoopMetrics writes and as the snapshot
 * FillMetrics takes from the loop. The tests set up fake tunnels, run probe cycles through the
 * fixture's shell prober and compare the figures with fixed values, two of them with the state
 * line as well. For the file, CycleStarting comes before the cycle and CycleDone after it, and
 * only then is the file read; the snapshot is filled straight from the loop.
 */
#include "route/loop_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "route/loop_fixture.h"
#include "route/state_line.h"
#include "test_util.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using LoopMetricsTest = testing::LoopTest;
using testing::ReadMetrics;

TEST_F(LoopMetricsTest, ShowTheRouteAsProgrammed) {
  testing::TempDir dir;
  // Taken before any cycle, since each cycle moves the wall clock on and the start time must stay
  // that of the construction.
  const int64_t started = clock_.wall;
  LoopMetrics metrics(clock_, dir.File("lanefold.prom"));
  // One cycle through the metrics hook, its work taking 2.5 ms.
  auto cycle = [&] {
    metrics.CycleStarting();
    clock_.boot_ns = 2'500'000;
    shell_.RunCycle();
    metrics.CycleDone(loop_);
    // Back to zero, so that the next cycle too starts at 0 and ends at 2,500,000 ns, which the
    // file shows as 0.002500000 s.
    clock_.boot_ns = 0;
    clock_.Advance(1);
    return ReadMetrics(dir.File("lanefold.prom"));
  };
  const std::string a = "{interface=\"wg.a\"}", b = "{interface=\"wg.b\"}";
  const std::string ok =
      "lanefold_route_programming_attempts_total{result=\"ok\"}";
  const std::string error =
      "lanefold_route_programming_attempts_total{result=\"error\"}";
  const std::string last = "lanefold_route_last_programmed_timestamp_seconds";
  const std::string pending = "lanefold_route_change_pending";

  host_.tunnels["wg.a"].rtt_ms = "5";
  host_.tunnels["wg.b"].rtt_ms = "20";
  cycle();
  std::map<std::string, std::string> m = cycle();
  // Two good probes are one short of successUp, so the tunnel is still down and nothing has been
  // programmed.
  EXPECT_EQ(m["lanefold_tunnel_up" + a], "0");
  EXPECT_EQ(m["lanefold_tunnel_good_probes" + a], "2");
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + a], "0");
  EXPECT_EQ(m[ok], "0");
  // The timestamp is absent, not 0, until a programming succeeds. Absence needs count():
  // operator[] would give an empty string and add the key.
  EXPECT_EQ(m.count(last), 0u);
  EXPECT_EQ(m[pending], "0");

  // Read before the cycle, which programs at this second and then advances the clock by one.
  const int64_t programmedAt = clock_.wall;
  m = cycle();  // up: programmed
  EXPECT_EQ(m["lanefold_tunnel_up" + a], "1");
  EXPECT_EQ(m["lanefold_tunnel_main" + a], "1");
  EXPECT_EQ(m["lanefold_tunnel_main" + b], "0");
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + a], "256");
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + b], "64");
  EXPECT_EQ(m["lanefold_tunnel_probe_rtt_seconds" + a], "0.005000");
  EXPECT_EQ(m["lanefold_tunnel_handshake_age_seconds" + a], "10");
  EXPECT_EQ(m[ok], "1");
  EXPECT_EQ(m[error], "0");
  EXPECT_EQ(m[last], std::to_string(programmedAt));
  EXPECT_EQ(m[pending], "0");
  EXPECT_EQ(m["lanefold_cycles_total"], "3");
  EXPECT_EQ(m["lanefold_last_cycle_duration_seconds"], "0.002500000");
  EXPECT_EQ(m["lanefold_start_time_seconds"], std::to_string(started));

  host_.tunnels["wg.a"].rtt_ms = "";  // cut the main tunnel
  m = cycle();
  // The daemon has chosen wg.b; the kernel's route is still the old one.
  EXPECT_EQ(m["lanefold_tunnel_up" + a], "0");
  EXPECT_EQ(m["lanefold_tunnel_main" + a], "0");
  EXPECT_EQ(m["lanefold_tunnel_main" + b], "1");
  // The weights follow the route last programmed while up and main follow the loop's decision, so
  // the two disagree until the dwell ends.
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + a], "256");
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + b], "64");
  EXPECT_EQ(m.count("lanefold_tunnel_probe_rtt_seconds" + a), 0u);
  EXPECT_EQ(m["lanefold_tunnel_failed_probes" + a], "1");
  EXPECT_EQ(m[pending], "1");
  while (host_.route_commands.size() < 2) m = cycle();  // after the dwell
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + a], "0");
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + b], "256");
  EXPECT_EQ(m[ok], "2");
  // The loop above stops right after the cycle that programmed, and that cycle ended by advancing
  // the clock one second.
  EXPECT_EQ(m[last], std::to_string(clock_.wall - 1));
  EXPECT_EQ(m[pending], "0");

  // wg.a heals and, 15 ms faster, is to be main again; the kernel refuses.
  const std::string lastOk = m[last];
  host_.route_result = testing::Fail("exit status 2", "Error: boom.\n");
  host_.tunnels["wg.a"].rtt_ms = "5";
  while (host_.route_commands.size() < 3) m = cycle();
  EXPECT_EQ(m["lanefold_tunnel_main" + a], "1");
  // A refused command leaves weights and timestamp at the last success; only the error count
  // grows, and the change stays pending.
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + a], "0");
  EXPECT_EQ(m["lanefold_tunnel_route_weight" + b], "256");
  EXPECT_EQ(m[ok], "2");
  EXPECT_EQ(m[error], "1");
  EXPECT_EQ(m[last], lastOk);
  EXPECT_EQ(m[pending], "1");
}

// The metric counts every failed probe in a row; the record's fail, which
// the state line shows, keeps its rule: a down link or a missing address
// sets it to 1, an unanswered ping adds one.
TEST_F(LoopMetricsTest, FailedProbesCountWhatTheRecordSetsToOne) {
  // Each step starts from the counts the one before left, so their order matters. The metric runs
  // 3, 3+2=5, 5+2=7, while fail is held at 1 through the first two steps and then grows to 1+2=3;
  // one answer clears both.
  struct Step {
    const char* what;
    bool link;
    const char* addr;
    const char* rtt_ms;
    int cycles;
    int64_t metric, fail;
  } steps[] = {
      {"link down", false, "10.1.0.2", "5", 3, 3, 1},
      {"no single-host address", true, "", "5", 2, 5, 1},
      {"no answer", true, "10.1.0.2", "", 2, 7, 3},
      {"answered", true, "10.1.0.2", "5", 1, 0, 0},
      {"link down again", false, "10.1.0.2", "5", 1, 1, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    testing::FakeProbeHost::Tunnel& t = host_.tunnels["wg.a"];
    t.link = s.link;
    t.addr = s.addr;
    t.rtt_ms = s.rtt_ms;
    Cycles(s.cycles);
    MetricsSnapshot m;
    FillMetrics(loop_, m);
    // Fatal, because the checks below index the first tunnel.
    ASSERT_EQ(m.tunnels.size(), 1u);
    EXPECT_EQ(m.tunnels[0].failedProbes, s.metric);
    EXPECT_EQ(rec("wg.a").Fail, s.fail);
    EXPECT_EQ(nlohmann::json::parse(StateLine(loop_))["tunnels"][0]["fail"],
              s.fail);
  }
}

// The reason label's values are the daemon's reasons, named and ordered as
// its table has them (queries select on these names), and each tunnel has
// exactly one reason at 1: its own, as the state line says it less the
// count.
TEST_F(LoopMetricsTest, EachTunnelHasOneReasonOfTheTable) {
  struct Tunnel {
    const char* name;
    bool link;
    const char* addr;
    const char* rtt_ms;
    const char* reason;
  } tunnels[] = {
      {"wg.a", true, "10.1.0.2", "5", "up"},
      {"wg.b", false, "10.1.0.2", "5", "no such interface"},
      {"wg.c", true, "", "5", "no single-host allowed IP"},
      {"wg.d", true, "10.1.0.2", "", "no ping answered"},
      {"wg.f", true, "0.0.0.0", "5", "probe address refused"},
  };
  const std::vector<std::string> names = {"no such interface",
                                          "no single-host allowed IP",
                                          "probe address refused",
                                          "WireGuard not readable",
                                          "interface down",
                                          "no ping answered",
                                          "coming up",
                                          "up"};
  // The empty third field is the handshake, left unset for these tunnels.
  for (const Tunnel& t : tunnels)
    host_.tunnels[t.name] = {t.link, t.addr, "", t.rtt_ms};
  Cycles(successUp);
  // Added only after the others had their successUp cycles, so the single cycle below leaves it at
  // one good probe, short of up.
  host_.tunnels["wg.e"] = {};  // one good probe so far
  testing::TempDir dir;
  LoopMetrics metrics(clock_, dir.File("lanefold.prom"));
  metrics.CycleStarting();
  shell_.RunCycle();
  metrics.CycleDone(loop_);

  MetricsSnapshot s;
  FillMetrics(loop_, s);
  EXPECT_EQ(s.reasons, names);
  const nlohmann::json line = nlohmann::json::parse(StateLine(loop_));
  std::map<std::string, std::string> m = ReadMetrics(dir.File("lanefold.prom"));
  std::map<std::string, std::string> want;
  for (const Tunnel& t : tunnels) want[t.name] = t.reason;
  want["wg.e"] = "coming up";
  // Fatal, as the loop below uses one index for both the snapshot and the state line, which must
  // list the tunnels in the same order.
  ASSERT_EQ(s.tunnels.size(), want.size());
  for (size_t i = 0; i < s.tunnels.size(); ++i) {
    const std::string& ifc = s.tunnels[i].interface;
    SCOPED_TRACE(ifc);
    EXPECT_EQ(s.tunnels[i].reason, want[ifc]);
    // Only the beginning is compared, because the state line may add a detail after the reason's
    // name.
    EXPECT_EQ(line["tunnels"][i]["reason"].get<std::string>().substr(
                  0, want[ifc].size()),
              want[ifc]);
    for (const std::string& reason : names) {
      // All eight reasons are looked up for each tunnel. A series missing from the file reads as
      // an empty string and fails too, so the zeros must really be written.
      EXPECT_EQ(m["lanefold_tunnel_reason{interface=\"" + ifc + "\",reason=\"" +
                  reason + "\"}"],
                reason == want[ifc] ? "1" : "0")
          << reason;
    }
  }
}

}  // namespace
}  // namespace lanefold
