// The hysteresis of one tunnel's health, probe by probe.
#include "tunnel/health.h"

#include <gtest/gtest.h>

#include <string_view>

#include "test_util.h"
#include "tunnel/policy.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    host_.clock = &clock_;
    host_.tunnels["wg.a"] = {};
    r_.Interface = "wg.a";
    r_.Age = -1;
  }

  // One probe, then the second that passes until the next.
  void Probe() {
    ApplyReading(r_, ShellProbe(host_, clock_, r_.Interface));
    clock_.Advance(1);
  }
  void Probes(int n) {
    for (int i = 0; i < n; ++i) Probe();
  }

  testing::FakeProbeHost host_;
  testing::FakeClock clock_;
  RouteInferface r_;
};

TEST_F(HealthTest, HealthCountersFollowTheProbes) {
  struct Step {
    const char* rtt;  // nullptr: no probe address
    int64_t ok, fail;
    bool up;
  } steps[] = {
      {"5", 1, 0, false}, {"5", 2, 0, false},     {"", 0, 1, false},
      {"5", 1, 0, false}, {"5", 2, 0, false},     {"5", 3, 0, true},
      {"", 0, 1, false},  {nullptr, 0, 1, false}, {nullptr, 0, 1, false},
      {"", 0, 2, false},  {"", 0, 3, false},      {"5", 1, 0, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    testing::FakeProbeHost::Tunnel& t = host_.tunnels["wg.a"];
    t.addr = steps[i].rtt ? "10.1.0.2" : "";
    t.rtt_ms = steps[i].rtt ? steps[i].rtt : "";
    Probe();
    EXPECT_EQ(r_.Ok, steps[i].ok);
    EXPECT_EQ(r_.Fail, steps[i].fail);
    EXPECT_EQ(r_.Up, steps[i].up);
    EXPECT_EQ(r_.ProbeRtt, steps[i].ok > 0 ? 5000 : -1);
  }
}

TEST_F(HealthTest, WithoutProbeAddressNoFurtherCommandAndAgeKept) {
  Probe();
  EXPECT_EQ(r_.Age, 10);
  host_.commands.clear();
  host_.tunnels["wg.a"].link = false;
  Probe();
  EXPECT_EQ(host_.commands, std::vector<std::string>{LinkCheckCommand("wg.a")});
  EXPECT_EQ(r_.Age, 10);
  host_.commands.clear();
  host_.tunnels["wg.a"].link = true;
  host_.tunnels["wg.a"].addr = "";
  Probe();
  EXPECT_EQ(host_.commands.size(), 2u);
}

// A refused address is down at once, even when misses are forgiven, as
// without a probe address, and keeps the age its handshake query read; the
// reason says why.
TEST_F(HealthTest, ARefusedAddressIsDownAtOnceWithItsReason) {
  Probes(successUp);
  ASSERT_TRUE(r_.Up);
  ProbeReading p;
  p.linkUp = true;
  p.hasAddress = true;
  p.age = 7;
  p.target = "10.8.0.1";
  p.refused = "10.8.0.1 is an address of this host";
  const ProbeOutcome o = ApplyReading(r_, p, 5);
  EXPECT_EQ(o, ProbeOutcome::kRefusedAddress);
  EXPECT_FALSE(r_.Up);
  EXPECT_EQ(r_.Ok, 0);
  EXPECT_EQ(r_.Fail, 1);
  EXPECT_EQ(r_.ProbeRtt, -1);
  EXPECT_EQ(r_.Age, 7);
  EXPECT_EQ(TunnelReason(r_, o, "hint", p.refused),
            "probe address refused (10.8.0.1 is an address of this host)");
}

TEST_F(HealthTest, OldHandshakeDoesNotStopASuccessfulTunnel) {
  host_.tunnels["wg.a"].handshake = "1000\n";  // ages far above 120
  Probes(successUp);
  EXPECT_TRUE(r_.Up);
  host_.tunnels["wg.a"].handshake = "0\n";
  Probe();
  EXPECT_EQ(r_.Age, -1);
  EXPECT_TRUE(r_.Up);
}

// Every outcome of a probe with the record it leaves, and what the state
// line says of it: the outcome decides, except for an answered probe, whose
// record says whether the tunnel is up or still coming up.
TEST(TunnelReasonTest, EveryKindWithItsText) {
  struct Case {
    ProbeOutcome seen;
    bool up;
    int64_t ok;
    ReasonKind kind;
    const char* text;
  } cases[] = {
      {ProbeOutcome::kNoInterface, false, 0, ReasonKind::kNoInterface,
       "no such interface"},
      {ProbeOutcome::kNoAddress, false, 0, ReasonKind::kNoAddress,
       "no single-host allowed IP"},
      {ProbeOutcome::kRefusedAddress, false, 0, ReasonKind::kRefusedAddress,
       "probe address refused"},
      {ProbeOutcome::kUnreadable, false, 0, ReasonKind::kUnreadable,
       "WireGuard not readable"},
      {ProbeOutcome::kInterfaceDown, false, 0, ReasonKind::kInterfaceDown,
       "interface down"},
      // An up tunnel whose ping went unanswered stays up below failDownFast;
      // the reason still says what the probe saw.
      {ProbeOutcome::kNoAnswer, true, 0, ReasonKind::kNoAnswer,
       "no ping answered"},
      {ProbeOutcome::kAnswered, false, 1, ReasonKind::kComingUp,
       "coming up (1 of 3)"},
      {ProbeOutcome::kAnswered, false, 2, ReasonKind::kComingUp,
       "coming up (2 of 3)"},
      {ProbeOutcome::kAnswered, true, 3, ReasonKind::kUp, "up"},
      {ProbeOutcome::kAnswered, true, 40, ReasonKind::kUp, "up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RouteInferface r{.Interface = "wg.a", .Up = c.up, .Ok = c.ok};
    EXPECT_EQ(TunnelReasonKind(r, c.seen), c.kind);
    EXPECT_EQ(TunnelReason(r, c.seen), c.text);
    // The text starts with the kind's name, which the metrics use alone.
    EXPECT_EQ(std::string_view(c.text).substr(0, ReasonName(c.kind).size()),
              ReasonName(c.kind));
  }
}

// The hint follows "no single-host allowed IP" and no other reason.
TEST(TunnelReasonTest, TheHintOnlyFollowsNoSingleHostAddress) {
  const RouteInferface r{.Interface = "wg.a"};
  EXPECT_EQ(TunnelReason(r, ProbeOutcome::kNoAddress, "set X"),
            "no single-host allowed IP (set X)");
  EXPECT_EQ(TunnelReason(r, ProbeOutcome::kNoAddress, ""),
            "no single-host allowed IP");
  for (ProbeOutcome o : {ProbeOutcome::kNoInterface, ProbeOutcome::kNoAnswer,
                         ProbeOutcome::kUnreadable,
                         ProbeOutcome::kInterfaceDown, ProbeOutcome::kAnswered})
    EXPECT_EQ(TunnelReason(r, o, "set X").find("set X"), std::string::npos);
}

// A tunnel whose WireGuard could not be read is said so, with why, and not
// as one without a single-host peer (whose hint would send the operator to
// LANEFOLD_PROBE_TARGET); a reading without the flag keeps its old outcome.
TEST(TunnelReasonTest, AnUnreadableWireGuardSaysWhy) {
  struct Case {
    bool link;
    bool unread;
    ProbeOutcome outcome;
    const char* text;
  } cases[] = {
      {true, true, ProbeOutcome::kUnreadable,
       "WireGuard not readable (wireguard socket: no whole answer within the "
       "bound)"},
      {true, false, ProbeOutcome::kNoAddress, "no single-host allowed IP (h)"},
      {false, true, ProbeOutcome::kNoInterface, "no such interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RouteInferface r{.Interface = "wg.a", .Up = true, .Ok = 5};
    ProbeReading p;
    p.linkUp = c.link;
    p.wgUnread = c.unread;
    p.unreadable = "wireguard socket: no whole answer within the bound";
    EXPECT_EQ(ApplyReading(r, p), c.outcome);
    EXPECT_FALSE(r.Up);
    EXPECT_EQ(TunnelReason(r, c.outcome, "h", p.unreadable), c.text);
  }
}

}  // namespace
}  // namespace lanefold
