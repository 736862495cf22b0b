// Tunnel health: the record the daemon keeps for each tunnel, and the
// hysteresis that turns the probes into up and down. A tunnel goes down on
// its first failed probe (failDownFast: no ping of the probe answered) or
// when it has no probe address, and comes up on its third successful probe
// in a row (successUp: a probe succeeds when at least one of its
// sampleCount pings is answered). A handshake older than handshakeAgeDown
// seconds takes a tunnel down only together with a failed probe: a quiet
// tunnel that answers stays up. Why a tunnel is what it is has one kind per
// reason and one table of their names, which the state line and the metrics
// both say.
//
// Every probe, shell (tunnel/wg.h) or native (tunnel/native_probe.h), only
// reads: it produces a ProbeReading, and the hysteresis (ApplyReading) is the
// same whoever read it.
//
// Thread rules: the records belong to the worker, the thread that runs the
// control loop; only it applies readings to them. The shell probes run there
// too; native probes run on threads of their own and hand their readings to
// the worker. ApplyReading and the reasons are pure, safe from any thread on
// a record that thread owns.
#ifndef LANEFOLD_TUNNEL_HEALTH_H_
#define LANEFOLD_TUNNEL_HEALTH_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>

#include "hash/record.h"
#include "tunnel/policy.h"

namespace lanefold {

// The health and weight record of one tunnel. The probe figures (Ok, Fail,
// Age, ProbeRtt) move every cycle; Up and Weight are the route's picture.
// The serialised names are those of the field description below.
struct RouteInferface {
  std::string Interface;
  bool Up = false;
  int64_t Ok = 0;
  int64_t Fail = 0;
  int64_t Age = 0;
  int64_t ProbeRtt = 0;
  int64_t Weight = 0;
};

// Field description for the structural hash: the json names are the names
// the fields bear in the hash. The "omitempty" options have no effect there.
template <>
struct RecordFields<RouteInferface> {
  static constexpr auto kFields = std::make_tuple(
      Field("Interface", &RouteInferface::Interface, "interface"),
      Field("Up", &RouteInferface::Up, "up"),
      Field("Ok", &RouteInferface::Ok, "ok,omitempty"),
      Field("Fail", &RouteInferface::Fail, "fail,omitempty"),
      Field("Age", &RouteInferface::Age, "age,omitempty"),
      Field("ProbeRtt", &RouteInferface::ProbeRtt, "probeRtt,omitempty"),
      Field("Weight", &RouteInferface::Weight, "weight"));
};

// What the latest probe of a tunnel saw, so the state report can say why a
// tunnel is down. kNoInterface: the link check failed, that is, the host
// has no interface of the tunnel's name. kUnreadable: its WireGuard could
// not be read (native probes only: the shell's query folds every failure
// into an empty answer, kNoAddress). kInterfaceDown: no ping answered and
// the interface is administratively down, which only the native probes
// can tell (the shell's link check passes either way: kNoAnswer).
// kRefusedAddress: the address to ping is one whose answer would not come
// from the peer (tunnel/probe_text.h's ProbeRefusal), so it was not pinged.
enum class ProbeOutcome {
  kNoInterface,
  kNoAddress,
  kRefusedAddress,
  kUnreadable,
  kInterfaceDown,
  kNoAnswer,
  kAnswered
};

// What one probe of a tunnel read, whatever read it.
struct ProbeReading {
  // The link check passed: the interface exists (up or not).
  bool linkUp = false;
  // Whether the tunnel has a probe address; age and rtt count only then.
  bool hasAddress = false;
  int64_t age = -1;
  int64_t rtt = -1;
  // It exists but is administratively down; read by the native probes
  // alone. It changes the reason for unanswered pings, nothing else.
  bool adminDown = false;
  // The address pinged (ProbeTarget of the probe address, or with native
  // probes the operator's probe target for a tunnel without one), said to
  // operators, not used by the hysteresis; empty without one.
  std::string target{};
  // Native probes: the tunnel's WireGuard could not be read, so it has no
  // probe address; `unreadable` says why, for operators (empty when the
  // reader does not know).
  bool wgUnread = false;
  std::string unreadable{};
  // The address to ping was refused, and why (ProbeRefusal's text): no
  // echo went out, and the tunnel is down as without a probe address. The
  // handshake's age still counts.
  std::string refused{};
};

// Updates the record's figures and Up from one probe's reading. Leaves
// Interface and Weight alone. `down_after` failed probes in a row take the
// tunnel down (native probes may ask for more than failDownFast; see
// tunnel/cadence.h); a missing or refused address or interface does at once.
ProbeOutcome ApplyReading(RouteInferface& r, const ProbeReading& p,
                          int64_t down_after = failDownFast);

// Why a tunnel is what it is, for operators, as a kind: the state line
// says it with its count while coming up, the metrics without.
enum class ReasonKind {
  kNoInterface,
  kNoAddress,
  kRefusedAddress,
  kUnreadable,
  kInterfaceDown,
  kNoAnswer,
  kComingUp,
  kUp
};

// The one name table of the reasons, in the order of ReasonKind: the state
// line's reasons and, in this order, the values of the metrics' reason
// label. "no such interface": the link check failed, the interface does not
// exist (one that exists but is down passes it, and its pings go
// unanswered); "probe address refused": the address to ping would be
// answered by this host or by no one peer, so it is not pinged;
// "WireGuard not readable": native probes only, neither the
// kernel, nor a control socket, nor `wg show` gave the tunnel's peers;
// "interface down": native probes only, no ping answered through an
// interface that is administratively down.
struct ReasonEntry {
  ReasonKind kind;
  std::string_view name;
};
inline constexpr ReasonEntry kReasons[] = {
    {ReasonKind::kNoInterface, "no such interface"},
    {ReasonKind::kNoAddress, "no single-host allowed IP"},
    {ReasonKind::kRefusedAddress, "probe address refused"},
    {ReasonKind::kUnreadable, "WireGuard not readable"},
    {ReasonKind::kInterfaceDown, "interface down"},
    {ReasonKind::kNoAnswer, "no ping answered"},
    {ReasonKind::kComingUp, "coming up"},
    {ReasonKind::kUp, "up"},
};

constexpr bool ReasonTableIsWhole() {
  constexpr size_t n = std::size(kReasons);
  if (n != static_cast<size_t>(ReasonKind::kUp) + 1) return false;
  for (size_t i = 0; i < n; ++i) {
    if (kReasons[i].kind != static_cast<ReasonKind>(i)) return false;
    if (kReasons[i].name.empty()) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kReasons[j].name == kReasons[i].name) return false;
    }
  }
  return true;
}
// Every kind has its own name, at its own place: the metrics' label values
// never repeat and the state line never says one reason for another.
static_assert(ReasonTableIsWhole());

constexpr std::string_view ReasonName(ReasonKind kind) {
  return kReasons[static_cast<size_t>(kind)].name;
}

// The reason's kind, for the metrics, which have a fixed set of values.
ReasonKind TunnelReasonKind(const RouteInferface& r, ProbeOutcome seen);

// The reason as the state line says it: its name, and while coming up its
// count, "coming up (n of 3)"; "no single-host allowed IP" followed by
// " (<hint>)" when a hint is given; "WireGuard not readable" and "probe
// address refused" followed by " (<why>)" when `why` says why.
std::string TunnelReason(const RouteInferface& r, ProbeOutcome seen,
                         std::string_view no_address_hint = {},
                         std::string_view why = {});

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_HEALTH_H_
