#include "daemon/loop_driver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/env.h"
#include "route/loop_metrics.h"
#include "route/native_prober.h"
#include "route/shell_prober.h"
#include "test_util.h"
#include "tunnel/native_probe.h"
#include "tunnel/policy.h"
#include "tunnel/wg_read.h"

namespace lanefold {
namespace {

using testing::FakeClock;
using testing::FakeKernelRoutes;
using testing::FakeProbeHost;
using testing::LogCapture;
using testing::ReadMetrics;
using testing::ScopedEnv;

constexpr int64_t kMs = 1'000'000;

TEST(LoopWithContextTest, CancelledTokenRunsNoCycle) {
  ScopedEnv subnet(kEnvSubnet, "s");
  FakeClock clock;
  EventLoop events(clock);
  testing::FakeRunner runner;
  int listed = 0;
  ControlLoop loop(runner, clock, [&] {
    ++listed;
    return std::vector<std::string>{};
  });
  ShellProber shell(loop, runner, clock);
  CancelToken ctx;
  ctx.Cancel();
  loopWithContext(ctx, events, loop, shell);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(loop.state().wgSubnet, "s");
}

TEST(LoopWithContextTest, CancelDuringACycleEndsTheLoopAtItsWait) {
  FakeClock clock;
  EventLoop events(clock);
  testing::FakeRunner runner;
  CancelToken ctx;
  int listed = 0;
  ControlLoop loop(runner, clock, [&] {
    ++listed;
    ctx.Cancel();  // as if a signal came while the cycle was under way
    return std::vector<std::string>{};
  });
  ShellProber shell(loop, runner, clock);
  // The cycle runs to its end and the wait after it returns at once.
  events.SetIdleForTesting([](std::optional<int64_t>) {
    ADD_FAILURE() << "the loop waited after the cancellation";
  });
  loopWithContext(ctx, events, loop, shell);
  EXPECT_EQ(listed, 1);
}

TEST(LoopWithContextTest, StateRequestIsAnsweredDuringTheWait) {
  FakeClock clock;
  EventLoop events(clock);
  StateRequest state(events);
  testing::FakeRunner runner;
  CancelToken ctx;
  LogCapture log;
  int cycles = 0;
  ControlLoop loop(runner, clock, [&] {
    // Requests made during a cycle are answered once, after it; the wait
    // that follows then ends by cancellation.
    if (++cycles == 1) {
      state.Ask();
      state.Ask();
    }
    return std::vector<std::string>{};
  });
  ShellProber shell(loop, runner, clock);
  const int64_t t0 = clock.BootNanoseconds();
  events.SetIdleForTesting([&](std::optional<int64_t> until) {
    // The answer came before the wait, which still lasts until the second
    // after the cycle.
    EXPECT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(until, t0 + 1'000'000'000);
    ctx.Cancel();
  });
  loopWithContext(ctx, events, loop, shell, nullptr, nullptr, &state);
  // The empty listing is reported first, once; then the one state line.
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0].rfind("no tunnel found: ", 0), 0u);
  EXPECT_EQ(log.messages()[1].rfind("{\"tunnels\":[]", 0), 0u);
  EXPECT_EQ(cycles, 1);
  // After the driver has ended, a request is dropped, not answered.
  state.Ask();
  events.RunOnce(false);
  EXPECT_EQ(log.messages().size(), 2u);
}

TEST(LoopWithContextTest, MetricsAreWrittenAtTheEndOfEveryCycle) {
  testing::TempDir dir;
  FakeClock clock;
  EventLoop events(clock);
  testing::FakeRunner runner;
  CancelToken ctx;
  LoopMetrics metrics(clock, dir.File("lanefold.prom"));
  ControlLoop loop(runner, clock, [&] {
    clock.boot_ns += 7'000'000;
    ctx.Cancel();  // the cycle runs to its end, the wait after it returns
    return std::vector<std::string>{};
  });
  ShellProber shell(loop, runner, clock);
  loopWithContext(ctx, events, loop, shell, nullptr, &metrics);
  std::map<std::string, std::string> m = ReadMetrics(dir.File("lanefold.prom"));
  EXPECT_EQ(m["lanefold_cycles_total"], "1");
  EXPECT_EQ(m["lanefold_last_cycle_duration_seconds"], "0.007000000");
}

// kCadence: native probes at 100 ms, three missed echoes to go down, with
// fast withdrawal.
enum class Engine { kShell, kNative, kCadence };

// What the route saw during one run of the driver.
struct Programmed {
  // "<ms>: <dev>:<weight> ..." of each route command, the millisecond of
  // the run it came in.
  std::vector<std::string> routes;
  std::optional<std::string> main;
  // Rounds: listings of the tunnels, and cycles the metrics counted.
  int listings = 0;
  std::string metricsCycles;
  // Echoes sent, by tunnel.
  std::map<std::string, int> echoes;
  // Every command the host was asked to run, route commands included.
  std::vector<std::string> commands;
};

// The next hops of a route command as "dev:weight ...".
std::string NextHops(const std::string& command) {
  std::string out;
  const std::string key = "nexthop dev ";
  for (size_t at = command.find(key); at != std::string::npos;
       at = command.find(key, at + 1)) {
    const size_t dev = at + key.size();
    const size_t space = command.find(' ', dev);
    const size_t weight = command.find("weight ", space) + 7;
    if (!out.empty()) out += " ";
    out += command.substr(dev, space - dev) + ":" +
           command.substr(weight, command.find(' ', weight) - weight);
  }
  return out;
}

// The driver with `engine` against one scripted host for `seconds` of fake
// time: `script` may change the host every 100 ms of the run (at 0 before the
// first round), given the millisecond. The clock moves only while the driver
// waits, and at most 100 ms at a time, so that the driver sees each change
// as it comes. With `wg`, native probes read WireGuard there instead of
// from the fake host; it may run its commands on `host` (given at once).
Programmed Drive(
    Engine engine, int seconds,
    const std::function<void(int64_t, FakeProbeHost&, FakeKernelRoutes&)>&
        script,
    const std::function<std::unique_ptr<WireGuardReader>(CommandRunner&)>&
        make_wg = nullptr) {
  ScopedEnv subnet(kEnvSubnet, "10.8.0.0/16"), ip(kEnvPrivateIp, "10.8.0.1"),
      mtu(kEnvRoutesMtu, std::nullopt),
      fast(kEnvFastWithdraw, engine == Engine::kCadence
                                 ? std::optional<std::string>("1")
                                 : std::nullopt);
  LogCapture log;
  FakeClock clock;
  FakeProbeHost host;
  FakeKernelRoutes kernel;
  host.clock = &clock;
  host.kernel = &kernel;
  EventLoop events(clock);
  Programmed out;
  ControlLoop loop(
      host, clock,
      [&] {
        ++out.listings;
        return host.listed();
      },
      &kernel);
  testing::TempDir dir;
  LoopMetrics metrics(clock, dir.File("lanefold.prom"));
  if (engine == Engine::kCadence) loop.SetCadence(MakeCadence(100, 3));
  ShellProber shell(loop, host, clock);
  std::unique_ptr<WireGuardReader> wg = make_wg ? make_wg(host) : nullptr;
  LoopProbes probes(events, wg ? *wg : static_cast<WireGuardReader&>(host),
                    host, host, clock, std::nullopt, loop.cadence());
  NativeProber native(loop, clock, probes);
  Prober& prober = engine == Engine::kShell ? static_cast<Prober&>(shell)
                                            : static_cast<Prober&>(native);
  CancelToken ctx;
  const int64_t t0 = clock.BootNanoseconds();
  int64_t ms = 0;
  script(0, host, kernel);
  size_t seen = 0;
  auto note_routes = [&] {
    for (; seen < host.route_commands.size(); ++seen) {
      out.routes.push_back(std::to_string(ms) + ": " +
                           NextHops(host.route_commands[seen]));
    }
  };
  events.SetIdleForTesting([&](std::optional<int64_t> until) {
    ASSERT_TRUE(until.has_value()) << "the driver waits with no timer";
    note_routes();
    const int64_t step = t0 + (ms + 100) * kMs;
    if (*until < step) {
      clock.SetBootNanoseconds(*until);
      return;
    }
    ms += 100;
    clock.SetBootNanoseconds(step);
    if (ms > seconds * 1000) {
      ctx.Cancel();
      return;
    }
    script(ms, host, kernel);
  });
  loopWithContext(ctx, events, loop, prober, nullptr, &metrics);
  note_routes();
  out.main = loop.state().choice.mainRoute;
  for (const std::string& ifc : host.echoes) ++out.echoes[ifc];
  out.metricsCycles =
      ReadMetrics(dir.File("lanefold.prom"))["lanefold_cycles_total"];
  out.commands = host.commands;
  return out;
}

// Native probes with the real WireGuard reader, its control sockets served
// here: in a steady state the only command run is the route's, once;
// every probe reads its tunnel through the socket.
// The host's reader, each read waited for in real time: the driver's loop
// runs on fake time, which would end a read at its bound before the
// socket's thread has answered.
class RealTimeReader : public WireGuardReader {
 public:
  RealTimeReader(CommandRunner& runner, const std::string& dir)
      : host_(runner, dir) {}
  std::optional<WgDumpTunnel> Read(const std::string& ifc) override {
    return host_.Read(ifc);
  }

 private:
  HostWireGuardReader host_;
};

TEST(LoopWithContextTest, NativeProbesRunNoCommandButTheRoute) {
  testing::TempDir dir;
  const std::string peer =
      "public_key=b8\nlast_handshake_time_sec=1700000000\n";
  testing::FakeUapiServer a(dir.path(), "wg.a",
                            peer + "allowed_ip=10.1.0.2/32\nerrno=0\n\n");
  testing::FakeUapiServer b(dir.path(), "wg.b",
                            peer + "allowed_ip=10.1.0.3/32\nerrno=0\n\n");
  const Programmed got = Drive(
      Engine::kNative, 20,
      [](int64_t ms, FakeProbeHost& host, FakeKernelRoutes&) {
        if (ms != 0) return;
        host.tunnels["wg.a"].rtt_ms = "5";
        host.tunnels["wg.b"].rtt_ms = "20";
      },
      [&](CommandRunner& runner) {
        return std::make_unique<RealTimeReader>(runner, dir.path());
      });
  ASSERT_EQ(got.routes.size(), 1u);
  EXPECT_EQ(got.routes[0].substr(got.routes[0].find(": ") + 2),
            "wg.a:256 wg.b:64");
  ASSERT_EQ(got.commands.size(), 1u);
  EXPECT_EQ(got.commands[0].rfind("ip route replace ", 0), 0u);
  // A probe a second or so for each, 20 s long.
  EXPECT_GE(a.requests(), 10);
  EXPECT_GE(b.requests(), 10);
}

// Both probers against the same scripted host make the same decisions: the
// same route programmings in the same order, the same main tunnel, the
// dwell held alike; only when within a second a reading arrives may differ.
TEST(LoopWithContextTest, BothProbersDecideAlike) {
  using Script =
      std::function<void(int64_t, FakeProbeHost&, FakeKernelRoutes&)>;
  auto three = [](FakeProbeHost& host) {
    host.tunnels["wg.a"].rtt_ms = "5";
    host.tunnels["wg.b"].rtt_ms = "20";
    host.tunnels["wg.c"].rtt_ms = "40";
  };
  struct Case {
    const char* name;
    int seconds;
    Script script;
    // The next hops of each programming, and the millisecond it came in
    // (empty: it may differ between the probers, by when within a second a
    // reading comes).
    std::vector<std::pair<std::optional<int64_t>, std::string>> want;
    std::optional<std::string> main;
  };
  const Case cases[] = {
      {"tunnels that come up together go into one route",
       10,
       [&](int64_t ms, FakeProbeHost& host, FakeKernelRoutes&) {
         if (ms == 0) three(host);
       },
       {{std::nullopt, "wg.a:256 wg.b:64 wg.c:64"}},
       "wg.a"},
      {"main cut, back within the dwell, programmed past it",
       45,
       [&](int64_t ms, FakeProbeHost& host, FakeKernelRoutes&) {
         if (ms == 0) three(host);
         if (ms == 20'000) host.tunnels["wg.a"].rtt_ms = "";
         if (ms == 25'000) host.tunnels["wg.a"].rtt_ms = "5";
       },
       // The cut is seen by the first probe after it, in either prober;
       // the return waits for the dwell after that programming.
       {{std::nullopt, "wg.a:256 wg.b:64 wg.c:64"},
        {20'000, "wg.b:256 wg.c:64"},
        {(20 + minDwell + 1) * 1000, "wg.a:256 wg.b:64 wg.c:64"}},
       "wg.a"},
      {"a route deleted outside goes back at once",
       15,
       [&](int64_t ms, FakeProbeHost& host, FakeKernelRoutes& kernel) {
         if (ms == 0) three(host);
         if (ms == 10'500) {
           kernel.route = KernelRoute();
           kernel.Announce();
         }
       },
       // Between rounds: the shell runs a cycle at once, the native prober
       // decides at once on the readings it holds.
       {{std::nullopt, "wg.a:256 wg.b:64 wg.c:64"},
        {10'500, "wg.a:256 wg.b:64 wg.c:64"}},
       "wg.a"},
  };
  for (const Case& c : cases) {
    for (Engine engine : {Engine::kShell, Engine::kNative}) {
      SCOPED_TRACE(std::string(c.name) +
                   (engine == Engine::kShell ? " (shell)" : " (native)"));
      const Programmed got = Drive(engine, c.seconds, c.script);
      ASSERT_EQ(got.routes.size(), c.want.size())
          << ::testing::PrintToString(got.routes);
      for (size_t i = 0; i < c.want.size(); ++i) {
        const std::string& r = got.routes[i];
        EXPECT_EQ(r.substr(r.find(": ") + 2), c.want[i].second) << r;
        if (c.want[i].first) {
          EXPECT_EQ(r.substr(0, r.find(':')), std::to_string(*c.want[i].first))
              << r;
        }
      }
      EXPECT_EQ(got.main, c.main);
      // A round a second (a cycle called for at once moves the next), and
      // only rounds count as cycles: a native reading applied between ticks
      // is none.
      EXPECT_EQ(got.listings, c.seconds + 1);
      EXPECT_EQ(got.metricsCycles, std::to_string(got.listings));
    }
  }
}

// At a cadence the driver steps every probe between the ticks: each tunnel
// sends ten echoes a second, a cut main tunnel leaves the route after three
// missed ones, and only the ticks count as cycles.
TEST(LoopWithContextTest, ACadenceIsSteppedBetweenTheTicks) {
  const Programmed got =
      Drive(Engine::kCadence, 30,
            [](int64_t ms, FakeProbeHost& host, FakeKernelRoutes&) {
              if (ms == 0) {
                host.tunnels["wg.a"].rtt_ms = "5";
                host.tunnels["wg.b"].rtt_ms = "20";
                host.tunnels["wg.c"].rtt_ms = "40";
              }
              if (ms == 20'000) host.tunnels["wg.a"].rtt_ms = "";
            });
  ASSERT_EQ(got.routes.size(), 2u) << ::testing::PrintToString(got.routes);
  EXPECT_EQ(got.routes[0], "1000: wg.a:256 wg.b:64 wg.c:64");
  // Seen at the 100 ms steps of the run: three echoes of 100 ms, and the
  // one under way at the cut may still have been answered.
  const std::string& cut = got.routes[1];
  EXPECT_EQ(cut.substr(cut.find(": ") + 2), "wg.b:256 wg.c:64");
  const int64_t at = std::stoll(cut.substr(0, cut.find(':')));
  EXPECT_GE(at, 20'200);
  EXPECT_LE(at, 20'400);
  EXPECT_EQ(got.main, "wg.b");
  for (const char* t : {"wg.a", "wg.b", "wg.c"}) {
    EXPECT_GE(got.echoes.at(t), 299) << t;
    EXPECT_LE(got.echoes.at(t), 301) << t;
  }
  EXPECT_EQ(got.listings, 31);
  EXPECT_EQ(got.metricsCycles, "31");
}

}  // namespace
}  // namespace lanefold
