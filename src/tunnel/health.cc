#include "tunnel/health.h"

#include "tunnel/policy.h"

namespace lanefold {

ProbeOutcome ApplyReading(RouteInferface& r, const ProbeReading& p) {
  if (!p.hasAddress) {
    r.Up = false;
    r.Ok = 0;
    r.ProbeRtt = -1;
    r.Fail = 1;
    return p.linkUp ? ProbeOutcome::kNoAddress : ProbeOutcome::kNoInterface;
  }
  r.Age = p.age;
  r.ProbeRtt = p.rtt;
  if (r.ProbeRtt < 0) {
    r.Fail += 1;
    r.Ok = 0;
    if (r.Fail >= failDownFast) r.Up = false;
    if (r.Age > handshakeAgeDown) r.Up = false;
    return p.adminDown ? ProbeOutcome::kInterfaceDown : ProbeOutcome::kNoAnswer;
  }
  r.Fail = 0;
  r.Ok += 1;
  if (r.Ok >= successUp) r.Up = true;
  return ProbeOutcome::kAnswered;
}

const char* TunnelReasonKind(const RouteInferface& r, ProbeOutcome seen) {
  switch (seen) {
    case ProbeOutcome::kNoInterface:
      return "no such interface";
    case ProbeOutcome::kNoAddress:
      return "no single-host allowed IP";
    case ProbeOutcome::kInterfaceDown:
      return "interface down";
    case ProbeOutcome::kNoAnswer:
      return "no ping answered";
    case ProbeOutcome::kAnswered:
      break;
  }
  return r.Up ? "up" : "coming up";
}

std::string TunnelReason(const RouteInferface& r, ProbeOutcome seen) {
  const std::string kind = TunnelReasonKind(r, seen);
  if (kind != "coming up") return kind;
  return kind + " (" + std::to_string(r.Ok) + " of " +
         std::to_string(successUp) + ")";
}

}  // namespace lanefold
