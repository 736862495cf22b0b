// Tunnel health: the record the daemon keeps for each tunnel, and the
// hysteresis that turns the probes into up and down. A tunnel goes down on
// its first failed ping (failDownFast) or when it has no probe address, and
// comes up on its third successful ping in a row (successUp). A handshake
// older than handshakeAgeDown seconds takes a tunnel down only together
// with a failed ping: a quiet tunnel that answers stays up.
//
// Thread rules: the records belong to the worker, like the probes that feed
// them.
#ifndef LANEFOLD_TUNNEL_HEALTH_H_
#define LANEFOLD_TUNNEL_HEALTH_H_

#include <cstdint>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "hash/record.h"
#include "host/shell_cmd.h"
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
// tunnel is down.
enum class ProbeOutcome { kLinkDown, kNoAddress, kNoAnswer, kAnswered };

// What one probe of a tunnel read, whatever read it.
struct ProbeReading {
  bool linkUp = false;
  // Whether the tunnel has a probe address; age and rtt count only then.
  bool hasAddress = false;
  int64_t age = -1;
  int64_t rtt = -1;
};

// Updates the record's figures and Up from one probe's reading. Leaves
// Interface and Weight alone.
ProbeOutcome ApplyReading(RouteInferface& r, const ProbeReading& p);

// Probes the tunnel of `r` through the shell (link, probe address, handshake
// age, round-trip time; each step only when the one before gave something)
// and applies the reading.
ProbeOutcome UpdateHealth(CommandRunner& runner, Clock& clock,
                          RouteInferface& r);

// Why a tunnel is what it is, for operators: "link down", "no single-host
// allowed IP", "no ping answered", "coming up (n of 3)" or "up".
std::string TunnelReason(const RouteInferface& r, ProbeOutcome seen);

// The same without the count: "coming up" stands for every "coming up (n of
// 3)", so the metrics have a fixed set of values.
const char* TunnelReasonKind(const RouteInferface& r, ProbeOutcome seen);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_HEALTH_H_
