/*
 * Folds probe readings into a tunnel's record and words the result for operators. ApplyReading
 * updates the record and returns an outcome; TunnelReasonKind takes both, consulting Up only when
 * the probe was answered. TunnelReason then adds a hint, cause or count to the name.
 */
#include "tunnel/health.h"

#include "tunnel/policy.h"

namespace lanefold {

ProbeOutcome ApplyReading(RouteInferface& r, const ProbeReading& p,
                          int64_t down_after) {
  if (!p.hasAddress || !p.refused.empty()) {
    r.Up = false;
    r.Ok = 0;
    r.ProbeRtt = -1;
    // Set, not added to: repeated readings of this sort leave the count at 1. Without an address,
    // Age keeps its earlier value.
    r.Fail = 1;
    if (p.hasAddress) {
      r.Age = p.age;
      return ProbeOutcome::kRefusedAddress;
    }
    if (!p.linkUp) return ProbeOutcome::kNoInterface;
    return p.wgUnread ? ProbeOutcome::kUnreadable : ProbeOutcome::kNoAddress;
  }
  r.Age = p.age;
  r.ProbeRtt = p.rtt;
  if (r.ProbeRtt < 0) {
    r.Fail += 1;
    r.Ok = 0;
    if (r.Fail >= down_after) r.Up = false;
    // Works below `down_after` too: with 3, a first miss at age 121 takes the tunnel down, at age
    // 120 not.
    if (r.Age > handshakeAgeDown) r.Up = false;
    return p.adminDown ? ProbeOutcome::kInterfaceDown : ProbeOutcome::kNoAnswer;
  }
  r.Fail = 0;
  r.Ok += 1;
  // Up is only ever set here, so a tunnel that rode out a miss stays up while Ok restarts from 1.
  if (r.Ok >= successUp) r.Up = true;
  return ProbeOutcome::kAnswered;
}

ReasonKind TunnelReasonKind(const RouteInferface& r, ProbeOutcome seen) {
  switch (seen) {
    case ProbeOutcome::kNoInterface:
      return ReasonKind::kNoInterface;
    case ProbeOutcome::kNoAddress:
      return ReasonKind::kNoAddress;
    case ProbeOutcome::kRefusedAddress:
      return ReasonKind::kRefusedAddress;
    case ProbeOutcome::kUnreadable:
      return ReasonKind::kUnreadable;
    case ProbeOutcome::kInterfaceDown:
      return ReasonKind::kInterfaceDown;
    case ProbeOutcome::kNoAnswer:
      return ReasonKind::kNoAnswer;
    case ProbeOutcome::kAnswered:
      break;
  }
  return r.Up ? ReasonKind::kUp : ReasonKind::kComingUp;
}

std::string TunnelReason(const RouteInferface& r, ProbeOutcome seen,
                         std::string_view no_address_hint,
                         std::string_view why) {
  const ReasonKind kind = TunnelReasonKind(r, seen);
  std::string text(ReasonName(kind));
  if (kind == ReasonKind::kNoAddress && !no_address_hint.empty())
    return text + " (" + std::string(no_address_hint) + ")";
  if ((kind == ReasonKind::kUnreadable ||
       kind == ReasonKind::kRefusedAddress) &&
      !why.empty())
    return text + " (" + std::string(why) + ")";
  // Ok is below successUp here, after ApplyReading: one answer gives "(1 of 3)".
  if (kind != ReasonKind::kComingUp) return text;
  return text + " (" + std::to_string(r.Ok) + " of " +
         std::to_string(successUp) + ")";
}

}  // namespace lanefold
