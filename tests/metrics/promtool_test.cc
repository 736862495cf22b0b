// Checks with Prometheus' own promtool (Debian package `prometheus`): the
// metrics file the loop writes, and the example alerting rules. Run by the
// ctest test "promtool"; without promtool they are skipped, except under
// CI=true, where a missing tool fails them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "host/env.h"
#include "host/quote.h"
#include "route/loop.h"
#include "route/loop_metrics.h"
#include "route/shell_prober.h"
#include "test_util.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const std::string kSource = LANEFOLD_SOURCE_DIR;

class PromtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v promtool", false).err.ok()) return;
    const char* ci = getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << "promtool is missing (Debian package prometheus)";
    }
    GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  }

  // Runs `args` in `dir`; fails the test with promtool's output unless it
  // exits 0 without a complaint.
  void Promtool(const std::string& dir, const std::string& args) {
    CommandResult r =
        RunCommand("cd " + ShellQuote(dir) + " && promtool " + args, false);
    EXPECT_TRUE(r.err.ok())
        << "promtool " << args << ": " << r.err.text() << "\n"
        << r.out << r.errout;
  }

  ScopedEnv shell_{kEnvShellCmd, std::nullopt};
};

TEST_F(PromtoolTest, MetricsFileOfTheLoopPassesTheLinter) {
  ScopedEnv subnet(kEnvSubnet, "10.8.0.0/16");
  ScopedEnv ip(kEnvPrivateIp, "10.8.0.1");
  testing::FakeClock clock;
  // Names that need escaping or are not UTF-8; "wg.dead" never answers, so
  // its round-trip sample is left out.
  const std::vector<std::string> names = {"wg.a", "wg\"\\\n.b", "wg.\xFF",
                                          "wg.dead"};
  testing::FakeProbeHost host;
  host.clock = &clock;
  for (const std::string& n : names) host.tunnels[n].rtt_ms = "20";
  host.tunnels["wg.a"].rtt_ms = "5.1";
  host.tunnels["wg.dead"].rtt_ms = "";
  ControlLoop loop(host, clock, [&] { return names; });
  ShellProber shell(loop, host, clock);
  TempDir dir;
  LoopMetrics metrics(clock, dir.File("lanefold.prom"));
  for (int i = 0; i < 4; ++i) {
    metrics.CycleStarting();
    shell.RunCycle();
    metrics.CycleDone(loop);
    clock.Advance(1);
  }
  const std::string file = dir.Read("lanefold.prom");
  ASSERT_NE(file.find("lanefold_tunnel_route_weight{interface=\"wg.a\"} 256"),
            std::string::npos)
      << file;
  Promtool(dir.path(), "check metrics < lanefold.prom");
}

TEST_F(PromtoolTest, ExampleRulesAreValidAndFireWhenTheyShould) {
  Promtool(kSource + "/monitoring", "check rules lanefold.rules.yml");
  Promtool(kSource + "/tests/metrics", "test rules rules_test.yml");
}

TEST(ExampleRulesTest, MonitoringDocShowsThem) {
  std::ifstream in(kSource + "/doc/monitoring.md");
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::ifstream rules_in(kSource + "/monitoring/lanefold.rules.yml");
  std::string rules((std::istreambuf_iterator<char>(rules_in)),
                    std::istreambuf_iterator<char>());
  // The monitoring page shows the rules from "groups:" on.
  rules.erase(0, rules.find("groups:"));
  EXPECT_NE(text.find("```yaml\n" + rules + "```\n"), std::string::npos)
      << "doc/monitoring.md does not show monitoring/lanefold.rules.yml";
}

}  // namespace
}  // namespace lanefold
