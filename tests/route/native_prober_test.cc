#include "route/native_prober.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "host/env.h"
#include "route/state_line.h"
#include "test_util.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

using namespace std::chrono_literals;

using testing::FakeClock;
using testing::FakeLinkReader;
using testing::FakePinger;
using testing::LogCapture;
using testing::ScopedEnv;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;

// The native prober against fake tunnels in fake time. Each probe runs as a
// piece of work that finishes its tunnel's `duration` after it started; the
// simulation moves the clock from one thing due to the next (a tick, a
// probe to start, a probe to finish), so probes of different tunnels
// overlap as they would on their own threads.
class NativeProberTest : public ::testing::Test {
 protected:
  struct Tunnel {
    std::optional<int64_t> rtt = 5000;  // empty: no answer
    int64_t duration = 1 * kMs;         // of a probe that is answered
    bool listed = true;
  };

  // Runs each probe as NativeProbe over the fakes, at the time it ends.
  class Probes : public TunnelProbes {
   public:
    explicit Probes(NativeProberTest& t) : t_(t) {}
    void Start(const std::string& ifc, Done done) override {
      const Tunnel& tun = t_.tunnels_[ifc];
      // A probe without answer waits out each of its echoes.
      const Cadence& c = t_.loop_.cadence();
      const int64_t d =
          tun.rtt ? tun.duration
                  : c.echoes() * std::chrono::nanoseconds(c.echoWait()).count();
      pending.push_back({t_.clock_.BootNanoseconds() + d,
                         [this, ifc, done = std::move(done)] {
                           done(NativeProbe(ifc, t_.wg_, t_.links_, t_.pinger_,
                                            t_.clock_, target,
                                            t_.loop_.cadence()));
                         }});
    }
    void Forget(const std::string& ifc) override { forgotten.push_back(ifc); }
    std::vector<std::pair<int64_t, std::function<void()>>> pending;
    std::vector<std::string> forgotten;
    std::optional<IpAddress> target;

   private:
    NativeProberTest& t_;
  };

  explicit NativeProberTest(const Cadence& cadence = Cadence())
      : subnet_(kEnvSubnet, "10.8.0.0/16"),
        ip_(kEnvPrivateIp, "10.8.0.1"),
        mtu_(kEnvRoutesMtu, std::nullopt),
        fast_(kEnvFastWithdraw, "1"),
        runner_([this](const std::string& c) { return Answer(c); }),
        loop_(runner_, clock_, [this] { return Listed(); }),
        cadence_set_((loop_.SetCadence(cadence), true)),
        probes_(*this),
        native_(loop_, clock_, probes_) {
    wg_.handler = [this](const std::string& ifc) { return Peers(ifc); };
    pinger_.handler = [this](const std::string& ifc, const IpAddress&) {
      return tunnels_[ifc].rtt;
    };
  }

  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    links_.links.clear();
    for (const auto& [name, t] : tunnels_) {
      links_.links.push_back(name);
      if (t.listed) names.push_back(name);
    }
    return names;
  }

  // Each tunnel's one peer at 10.1.0.<n>/32, n its place in the table,
  // with a handshake 10 s ago.
  std::optional<WgDumpTunnel> Peers(const std::string& ifc) {
    int n = 0;
    for (const auto& [name, t] : tunnels_) {
      ++n;
      if (name == ifc)
        return WgDumpTunnel{"10.1.0." + std::to_string(n), clock_.wall - 10};
    }
    return std::nullopt;
  }

  size_t Reads(const std::string& ifc) {
    return static_cast<size_t>(
        std::count(wg_.reads.begin(), wg_.reads.end(), ifc));
  }

  CommandResult Answer(const std::string& command) {
    if (command.rfind("ip route replace ", 0) == 0) {
      routes_.push_back({clock_.BootNanoseconds(), command});
      return {};
    }
    ADD_FAILURE() << "unexpected command: " << command;
    return testing::Fail("exit status 127");
  }

  int64_t Now() { return clock_.BootNanoseconds(); }

  // Runs the loop until the boot clock reads `until`.
  // Runs the loop until the boot clock reads `until`, with `prober` in the
  // place of the fixture's.
  void RunUntil(int64_t until, NativeProber* prober = nullptr) {
    NativeProber& native = prober != nullptr ? *prober : native_;
    while (true) {
      const int64_t next = native.Step(native.RoundDue());
      auto& p = probes_.pending;
      auto first = std::min_element(
          p.begin(), p.end(),
          [](const auto& a, const auto& b) { return a.first < b.first; });
      const int64_t when =
          first == p.end() ? next : std::min(next, first->first);
      if (when > until) {
        clock_.SetBootNanoseconds(until);
        return;
      }
      clock_.SetBootNanoseconds(std::max(Now(), when));
      if (first != p.end() && first->first <= Now()) {
        auto work = std::move(first->second);
        p.erase(first);
        work();
      }
    }
  }
  void RunFor(int64_t ns, NativeProber* prober = nullptr) {
    RunUntil(Now() + ns, prober);
  }

  int Echoes(const std::string& ifc) {
    return static_cast<int>(std::count_if(
        pinger_.echoes.begin(), pinger_.echoes.end(),
        [&](const std::string& e) { return e.rfind(ifc + " ", 0) == 0; }));
  }
  const RouteInferface* rec(const std::string& name) {
    auto it = loop_.state().choice.routes.find(name);
    return it == loop_.state().choice.routes.end() ? nullptr : &it->second;
  }
  // The time of the first route command from `after` on that does (or does
  // not) have `ifc` as a next hop.
  std::optional<int64_t> RouteTime(const std::string& ifc, bool with,
                                   int64_t after) {
    for (const auto& [t, c] : routes_) {
      const bool has = c.find("dev " + ifc + " ") != std::string::npos;
      if (t >= after && has == with) return t;
    }
    return std::nullopt;
  }

  ScopedEnv subnet_, ip_, mtu_, fast_;
  LogCapture log_;
  FakeClock clock_;
  std::map<std::string, Tunnel> tunnels_;
  FakeLinkReader links_;
  FakePinger pinger_;
  testing::FakeRunner runner_;
  testing::FakeWireGuardReader wg_;
  std::vector<std::pair<int64_t, std::string>> routes_;
  ControlLoop loop_;
  bool cadence_set_;
  Probes probes_;
  NativeProber native_;
};

TEST_F(NativeProberTest, ThreeGoodProbesOfItsOwnBringATunnelUp) {
  tunnels_["wg.a"] = {};
  const int64_t start = Now();
  // Probes end at 1 ms, 1.002 s and 2.003 s: each starts 1 s after the
  // last ended.
  RunUntil(start + 1 * kS + 2 * kMs);
  EXPECT_EQ(rec("wg.a")->Ok, 2);
  EXPECT_FALSE(rec("wg.a")->Up);
  RunUntil(start + 2 * kS + 3 * kMs);
  EXPECT_EQ(rec("wg.a")->Ok, successUp);
  EXPECT_TRUE(rec("wg.a")->Up);
  EXPECT_EQ(rec("wg.a")->ProbeRtt, 5000);
  EXPECT_EQ(rec("wg.a")->Age, 10);
  // Programmed at the next tick.
  EXPECT_TRUE(routes_.empty());
  RunUntil(start + 3 * kS);
  EXPECT_EQ(RouteTime("wg.a", true, 0), start + 3 * kS);
  EXPECT_EQ(loop_.state().choice.probeNanos.at("wg.a"), 1 * kMs);
}

TEST_F(NativeProberTest, TunnelsThatComeUpTogetherGoIntoOneRoute) {
  tunnels_["wg.a"].rtt = 5000;
  tunnels_["wg.b"] = {20000, 20 * kMs};
  tunnels_["wg.c"] = {40000, 40 * kMs};
  RunFor(10 * kS);
  ASSERT_EQ(routes_.size(), 1u);
  for (const char* t : {"wg.a", "wg.b", "wg.c"})
    EXPECT_NE(routes_[0].second.find(std::string("dev ") + t + " "),
              std::string::npos)
        << routes_[0].second;
}

TEST_F(NativeProberTest, DeadTunnelsHoldBackOnlyThemselves) {
  for (const char* dead : {"wg.0", "wg.1", "wg.2"}) tunnels_[dead].rtt = {};
  tunnels_["wg.a"] = {};
  RunFor(20 * kS);
  // Every 1 s + 1 ms against every 1 s + 2 s.
  EXPECT_GE(Echoes("wg.a"), 2 * 19);
  EXPECT_LE(Echoes("wg.0"), 2 * 7);
  EXPECT_GE(Echoes("wg.0"), 2 * 6);
  EXPECT_TRUE(rec("wg.a")->Up);
  EXPECT_FALSE(rec("wg.0")->Up);
  // Each probe reads its own tunnel's WireGuard, once: a dead tunnel's
  // reads follow its own slower cadence.
  EXPECT_EQ(Reads("wg.a") * sampleCount, Echoes("wg.a"));
  EXPECT_EQ(Reads("wg.0") * sampleCount, Echoes("wg.0"));
}

TEST_F(NativeProberTest, CutMainLeavesAfterItsOwnFailedProbe) {
  for (const char* dead : {"wg.0", "wg.1", "wg.2"}) tunnels_[dead].rtt = {};
  tunnels_["wg.a"].rtt = 5000;
  tunnels_["wg.b"].rtt = 20000;
  RunFor(30 * kS);
  ASSERT_EQ(loop_.state().choice.mainRoute, "wg.a");
  const int64_t cut = Now();
  tunnels_["wg.a"].rtt = {};
  RunFor(10 * kS);
  // The probe under way (1 ms), the 1 s pause, the probe's two 1 s waits.
  std::optional<int64_t> gone = RouteTime("wg.a", false, cut);
  ASSERT_TRUE(gone.has_value());
  EXPECT_LE(*gone - cut, 3 * kS + 2 * kMs);
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.b");

  // Healed: the probe under way ends, then three good probes a second
  // apart.
  const int64_t healed = Now();
  tunnels_["wg.a"].rtt = 5000;
  RunUntil(healed + 5 * kS);
  EXPECT_TRUE(rec("wg.a")->Up);
}

TEST_F(NativeProberTest, RemovedTunnelIsNoLongerProbed) {
  tunnels_["wg.a"] = {};
  tunnels_["wg.b"].rtt = {};  // a probe of 2 s, under way at the removal
  // wg.b's probes run 0-2 s, 3-5 s, 6-8 s.
  RunFor(6 * kS + 500 * kMs);
  ASSERT_EQ(probes_.pending.size(), 1u);
  tunnels_["wg.b"].listed = false;
  RunFor(1 * kS);
  EXPECT_EQ(probes_.forgotten, std::vector<std::string>{"wg.b"});
  EXPECT_EQ(rec("wg.b"), nullptr);
  // The probe under way ends at 8 s; none starts after it.
  RunFor(1 * kS);
  EXPECT_TRUE(probes_.pending.empty());
  const int echoes = Echoes("wg.b");
  RunFor(10 * kS);
  EXPECT_EQ(Echoes("wg.b"), echoes);
  // The reading of the probe under way was dropped, not made a new record.
  EXPECT_EQ(rec("wg.b"), nullptr);
  EXPECT_TRUE(rec("wg.a")->Up);

  // Listed again: a new record from zero.
  tunnels_["wg.b"] = {};
  RunFor(1 * kS + 500 * kMs);
  ASSERT_NE(rec("wg.b"), nullptr);
  EXPECT_EQ(rec("wg.b")->Ok, 1);
}

TEST_F(NativeProberTest, EmptyListingStartsNoProbe) {
  RunFor(5 * kS);
  EXPECT_TRUE(pinger_.echoes.empty());
  EXPECT_TRUE(wg_.reads.empty());
  EXPECT_EQ(links_.calls, 0);
}

TEST_F(NativeProberTest, AnUnreadableTunnelHasNoAddress) {
  tunnels_["wg.a"] = {};
  wg_.handler = nullptr;
  RunFor(5 * kS);
  EXPECT_TRUE(pinger_.echoes.empty());
  EXPECT_FALSE(rec("wg.a")->Up);
  EXPECT_EQ(rec("wg.a")->Fail, 1);
  // Said as what it is, not as a tunnel without a single-host peer.
  EXPECT_EQ(loop_.state().choice.seen.at("wg.a").latest,
            ProbeOutcome::kUnreadable);
}

// The reads fail after the tunnels came up: every tunnel loses its address
// (none is pinged on a stale one) and goes down.
TEST_F(NativeProberTest, ReadsThatStartFailingTakeTheAddressesAway) {
  tunnels_["wg.a"] = {};
  tunnels_["wg.b"] = {};
  RunFor(5 * kS);
  ASSERT_TRUE(rec("wg.a")->Up);
  wg_.handler = nullptr;
  RunFor(1 * kS + 500 * kMs);  // the next tick, and the probes after it
  const size_t echoes = pinger_.echoes.size();
  RunFor(5 * kS);
  EXPECT_EQ(pinger_.echoes.size(), echoes);
  for (const char* t : {"wg.a", "wg.b"}) {
    EXPECT_FALSE(rec(t)->Up) << t;
    EXPECT_EQ(loop_.state().choice.seen.at(t).latest,
              ProbeOutcome::kUnreadable);
  }
}

// The listing turns empty: the probes under way end, and no probe starts
// until tunnels are listed again; the route stays as it was.
TEST_F(NativeProberTest, AListingThatTurnsEmptyStopsTheProbes) {
  tunnels_["wg.a"] = {};
  RunFor(5 * kS);
  ASSERT_TRUE(rec("wg.a")->Up);
  const size_t routes = routes_.size();
  tunnels_["wg.a"].listed = false;
  RunFor(1 * kS);
  const size_t echoes = pinger_.echoes.size();
  const int links = links_.calls;
  RunFor(10 * kS);
  EXPECT_EQ(pinger_.echoes.size(), echoes);
  EXPECT_EQ(links_.calls, links);
  EXPECT_EQ(routes_.size(), routes);
  tunnels_["wg.a"].listed = true;
  RunFor(2 * kS);
  EXPECT_GT(pinger_.echoes.size(), echoes);
}

// Removed and listed again while its probe runs: the old probe's reading is
// not the new record's, and the new probe starts only once the old one has
// ended.
TEST_F(NativeProberTest, ATunnelListedAgainWhileItsProbeRunsStartsAfresh) {
  tunnels_["wg.a"] = {};
  tunnels_["wg.b"] = {};
  RunFor(5 * kS);
  ASSERT_TRUE(rec("wg.b")->Up);
  tunnels_["wg.b"].duration = 2500 * kMs;  // answered, but slowly
  // Run until a probe of wg.b is under way, right after a tick.
  const auto b_running = [&] {
    return std::count_if(
        probes_.pending.begin(), probes_.pending.end(),
        [&](const auto& p) { return p.first - Now() > 2 * kS; });
  };
  for (int i = 0; i < 5000 && b_running() == 0; ++i) RunFor(1 * kMs);
  ASSERT_EQ(b_running(), 1);
  tunnels_["wg.b"].listed = false;
  RunFor(1 * kS);  // a tick without it
  EXPECT_EQ(rec("wg.b"), nullptr);
  tunnels_["wg.b"].listed = true;
  size_t most = 0;
  for (int i = 0; i < 4000; ++i) {
    RunFor(1 * kMs);
    most = std::max(most, probes_.pending.size());
  }
  EXPECT_LE(most, 2u) << "wg.a's probe and one of wg.b";
  ASSERT_NE(rec("wg.b"), nullptr);
  EXPECT_LE(rec("wg.b")->Ok, 1);
  EXPECT_FALSE(rec("wg.b")->Up);
}

// A probe begun before the kernel announced the tunnel's interface deleted
// reads an interface that is gone: its reading is dropped, and the tunnel
// is probed again at once.
TEST_F(NativeProberTest, AReadingFromBeforeTheInterfaceVanishedIsDropped) {
  tunnels_["wg.a"] = {};
  tunnels_["wg.b"] = {};
  tunnels_["wg.b"].duration = 500 * kMs;
  RunFor(5 * kS);
  ASSERT_TRUE(rec("wg.b")->Up);
  // wg.b's probe is the one that ends more than 100 ms from now.
  const auto b_end = [&]() -> std::optional<int64_t> {
    for (const auto& p : probes_.pending) {
      if (p.first - Now() > 100 * kMs) return p.first;
    }
    return std::nullopt;
  };
  for (int i = 0; i < 5000 && !b_end(); ++i) RunFor(1 * kMs);
  ASSERT_TRUE(b_end().has_value());
  const int64_t end = *b_end();
  // The kernel announces the interface deleted: the loop marks the tunnel
  // down and notes when.
  RouteInferface& b = loop_.TEST_mutable_state().choice.routes.at("wg.b");
  b.Up = false;
  b.Ok = 0;
  loop_.TEST_mutable_state().choice.vanished["wg.b"] = Now();
  RunUntil(end + 1 * kMs);
  EXPECT_EQ(rec("wg.b")->Ok, 0);
  EXPECT_TRUE(b_end().has_value()) << "probed again at once";
  RunFor(2 * kS);
  EXPECT_EQ(rec("wg.b")->Ok, 2);
}

// With a probe cadence: one echo an interval, `down` misses take a tunnel
// down.
struct CadenceCase {
  int64_t interval_ms;
  int64_t down;
};

class CadenceProberTest : public NativeProberTest,
                          public ::testing::WithParamInterface<CadenceCase> {
 protected:
  CadenceProberTest()
      : NativeProberTest(MakeCadence(GetParam().interval_ms, GetParam().down)) {
  }
  int64_t interval() const { return GetParam().interval_ms * kMs; }
};

TEST_P(CadenceProberTest, OneEchoEachIntervalWaitingAtMostTheInterval) {
  tunnels_["wg.a"] = {};
  tunnels_["wg.b"].rtt = {};  // every echo waits its whole wait
  const int64_t start = Now();
  RunFor(10 * kS);
  const int expected = static_cast<int>(10 * kS / interval());
  for (const char* t : {"wg.a", "wg.b"}) {
    SCOPED_TRACE(t);
    EXPECT_GE(Echoes(t), expected - 1);
    EXPECT_LE(Echoes(t), expected + 1);
  }
  for (std::chrono::milliseconds w : pinger_.waits)
    EXPECT_EQ(w.count(), std::min<int64_t>(GetParam().interval_ms, 1000));
  EXPECT_TRUE(rec("wg.a")->Up);
  EXPECT_FALSE(rec("wg.b")->Up);
  // Up after its three good echoes, well within the first second: in the
  // route at the tick that ends it.
  EXPECT_EQ(RouteTime("wg.a", true, 0), start + 1 * kS);
}

TEST_P(CadenceProberTest, ACutTunnelLeavesAfterIntervalTimesCount) {
  tunnels_["wg.a"].rtt = 5000;
  tunnels_["wg.b"].rtt = 20000;
  RunFor(30 * kS);
  ASSERT_EQ(loop_.state().choice.mainRoute, "wg.a");
  // Cut halfway between two probes, and right after one starts.
  for (int64_t offset : {interval() / 2, int64_t{1}}) {
    SCOPED_TRACE(offset);
    RunFor(20 * kS);
    ASSERT_TRUE(rec("wg.a")->Up);
    // Let the probe of wg.a that is due start, then cut.
    const int64_t next =
        probes_.pending.empty() ? Now() : probes_.pending.front().first;
    RunUntil(next + offset);
    const int64_t cut = Now();
    tunnels_["wg.a"].rtt = {};
    RunFor(5 * kS);
    const std::optional<int64_t> gone = RouteTime("wg.a", false, cut);
    ASSERT_TRUE(gone.has_value());
    // The echo under way may still answer; then `down` echoes each wait
    // their interval.
    EXPECT_LE(*gone - cut, (GetParam().down + 1) * interval() + 2 * kMs);
    EXPECT_GE(*gone - cut, (GetParam().down - 1) * interval());
    EXPECT_EQ(loop_.state().choice.mainRoute, "wg.b");
    tunnels_["wg.a"].rtt = 5000;
  }
}

INSTANTIATE_TEST_SUITE_P(Cadences, CadenceProberTest,
                         ::testing::Values(CadenceCase{100, 1},
                                           CadenceCase{100, 3},
                                           CadenceCase{20, 5},
                                           CadenceCase{250, 2}));

// 100 ms and three misses, the cadence the lab measures.
class TenPerSecondTest : public NativeProberTest {
 protected:
  TenPerSecondTest() : NativeProberTest(MakeCadence(100, 3)) {}
};

TEST_F(TenPerSecondTest, OneSlowSampleDoesNotMoveTheMain) {
  tunnels_["wg.a"].rtt = 20000;
  tunnels_["wg.b"].rtt = 22000;
  RunFor(20 * kS);
  ASSERT_EQ(loop_.state().choice.mainRoute, "wg.a");
  // A second of slow answers (34 ms against 22 ms: past the 10 ms lead),
  // spanning a tick: the latest sample alone would move the main.
  tunnels_["wg.a"].rtt = 34000;
  RunFor(1 * kS + 50 * kMs);
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.a");
  EXPECT_EQ(rec("wg.a")->ProbeRtt, 34000);
  tunnels_["wg.a"].rtt = 20000;
  RunFor(20 * kS);
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.a");
  // A lasting slowdown moves it within a few seconds.
  const int64_t slow = Now();
  tunnels_["wg.a"].rtt = 40000;
  RunFor(10 * kS);
  EXPECT_EQ(loop_.state().choice.mainRoute, "wg.b");
  const std::optional<int64_t> moved = RouteTime("wg.b", true, slow);
  ASSERT_TRUE(moved.has_value());
  EXPECT_LE(*moved - slow, 6 * kS);
}

// The tunnel carrying most flows is cut and healed at random, about 40 % of
// the time, for a minute, as an operator's test would; the healthy tunnel
// beside it is never held back.
TEST_F(TenPerSecondTest, AFlappingTunnelCostsFewRouteChanges) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    tunnels_["wg.a"].rtt = 5000;
    tunnels_["wg.b"].rtt = 20000;
    RunFor(30 * kS);
    ASSERT_TRUE(rec("wg.a")->Up);
    ASSERT_TRUE(rec("wg.b")->Up);
    const size_t before = routes_.size();
    const int64_t start = Now();
    std::mt19937 random(seed);
    int64_t cut_ns = 0;
    while (Now() - start < 60 * kS) {
      // Spells of 0.1 to 3 s, cut 40 % of them.
      const int64_t spell = (100 + static_cast<int64_t>(random() % 2901)) * kMs;
      const bool cut = random() % 10 < 4;
      tunnels_["wg.a"].rtt = cut ? std::nullopt : std::optional<int64_t>(5000);
      if (cut) cut_ns += spell;
      RunFor(spell);
      EXPECT_TRUE(rec("wg.b")->Up);
      EXPECT_EQ(loop_.SteadyFigures("wg.b")->holdBackMs, 0);
    }
    const size_t changes = routes_.size() - before;
    EXPECT_LE(changes, 6u) << "cut for " << cut_ns / kMs << " ms";
    EXPECT_NE(RouteTime("wg.b", true, start), std::nullopt);
    // Healed for good: back once its hold-back is served and the dwell over.
    tunnels_["wg.a"].rtt = 5000;
    RunFor(80 * kS);
    EXPECT_TRUE(rec("wg.a")->Up);
    EXPECT_EQ(routes_.back().second.find("dev wg.a ") != std::string::npos,
              true);
  }
}

TEST_F(TenPerSecondTest, ATunnelCutOnceIsBackAfterASecondOfAnswers) {
  tunnels_["wg.a"].rtt = 5000;
  tunnels_["wg.b"].rtt = 20000;
  RunFor(30 * kS);
  tunnels_["wg.a"].rtt = {};
  RunFor(1 * kS);
  ASSERT_FALSE(rec("wg.a")->Up);
  EXPECT_EQ(loop_.SteadyFigures("wg.a")->holdBackMs, holdBackBaseMs);
  const int64_t healed = Now();
  tunnels_["wg.a"].rtt = 5000;
  // Three good echoes are not enough: it answers for the hold-back first.
  RunFor(500 * kMs);
  EXPECT_GE(rec("wg.a")->Ok, successUp);
  EXPECT_FALSE(rec("wg.a")->Up);
  RunUntil(healed + holdBackBaseMs * kMs + 200 * kMs);
  EXPECT_TRUE(rec("wg.a")->Up);
}

// A tunnel whose peers have only subnets: without a probe target it never
// comes up and its reason names the variable; with one, the target is
// pinged through it and it comes up, while a tunnel with a single-host peer
// keeps pinging that peer.
TEST_F(NativeProberTest, AProbeTargetProbesTunnelsWithoutASingleHostPeer) {
  tunnels_["wg.a"] = {};
  tunnels_["wg.s"] = {};
  wg_.handler = [this](const std::string& ifc) -> std::optional<WgDumpTunnel> {
    if (ifc == "wg.s") return WgDumpTunnel{"", clock_.wall - 10};
    return Peers(ifc);
  };
  RunFor(5 * kS);
  EXPECT_TRUE(rec("wg.a")->Up);
  EXPECT_FALSE(rec("wg.s")->Up);
  EXPECT_EQ(Echoes("wg.s"), 0);
  const std::string hint(native_.NoAddressHint());
  EXPECT_NE(hint.find("LANEFOLD_PROBE_TARGET"), std::string::npos);
  EXPECT_NE(
      StateLine(loop_, hint)
          .find("\"reason\":\"no single-host allowed IP (" + hint + ")\""),
      std::string::npos)
      << StateLine(loop_, hint);

  probes_.target = ParseIpAddress("10.8.0.9");
  NativeProber targeted(loop_, clock_, probes_, probes_.target);
  EXPECT_TRUE(targeted.NoAddressHint().empty());
  pinger_.echoes.clear();
  RunFor(5 * kS, &targeted);
  EXPECT_TRUE(rec("wg.s")->Up);
  EXPECT_TRUE(rec("wg.a")->Up);
  for (const std::string& e : pinger_.echoes) {
    if (e.rfind("wg.s ", 0) == 0) {
      EXPECT_EQ(e, "wg.s 10.8.0.9");
    } else {
      EXPECT_EQ(e, "wg.a 10.1.0.1");
    }
  }
}

// Which readings may wait for the worker's next turn: only answered ones
// at the default cadence. At a cadence the next probe starts only once the
// worker has the reading, so every reading must wake it, or the tunnel
// would be probed once a tick.
TEST(QuietReadingTest, Table) {
  ProbeReading answered;
  answered.linkUp = answered.hasAddress = true;
  answered.rtt = 5000;
  ProbeReading unanswered = answered;
  unanswered.rtt = -1;
  ProbeReading no_address;
  no_address.linkUp = true;
  const ProbeReading no_interface;
  const Cadence every_second;
  const Cadence fast = MakeCadence(100, 3);
  struct Case {
    const char* name;
    const ProbeReading& reading;
    const Cadence& cadence;
    bool quiet;
  } cases[] = {
      {"answered, default", answered, every_second, true},
      {"unanswered, default", unanswered, every_second, false},
      {"no address, default", no_address, every_second, false},
      {"no interface, default", no_interface, every_second, false},
      {"answered, at 100 ms", answered, fast, false},
      {"unanswered, at 100 ms", unanswered, fast, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuietReading(c.reading, c.cadence), c.quiet);
  }
}

}  // namespace
}  // namespace lanefold
