/*
 * Turns the control loop's state into a plain Status and renders it as a table, as JSON or as a
 * single summary line. BuildStatus reads the loop once into that value, so the three renderers
 * agree on one picture and need no access to the loop. AnswerRequest builds a new Status for a
 * status request, while "check" hands the loop straight to the health check. StatusPacer alone
 * keeps state between calls: it compares summary lines to decide whether one is due. Clock
 * readings arrive as boot nanoseconds and are cut to whole seconds here.
 */
#include "route/status.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/log_name.h"
#include "route/health_check.h"
#include "route/state_line.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// The order of the tests decides which state wins when several hold. With an outage open and no
// routesHash, for example, the answer is kMissing and not kUnknown; referenceLost counts only once
// a programming has left a hash.
KernelRouteState RouteState(const LoopState& state) {
  const ProgrammingRecord& p = state.programmed;
  if (!p.lastChange) return KernelRouteState::kNotProgrammed;
  if (state.restoration.outage) return KernelRouteState::kMissing;
  if (!p.routesHash) return KernelRouteState::kUnknown;
  if (p.referenceLost) return KernelRouteState::kNotFound;
  return KernelRouteState::kAsProgrammed;
}

// A round trip in milliseconds: one decimal below 10 ms, whole above.
std::string Milliseconds(int64_t us) {
  if (us < 0) return "-";
  char buf[32];
  // The switch is made on the unrounded value: 9,999 us reads "10.0 ms", while 10,000 us reads "10
  // ms".
  if (us < 10'000) {
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000);
  } else {
    // Adding 500 rounds to the nearest millisecond: 12,499 us gives 12 and 12,500 us gives 13.
    std::snprintf(buf, sizeof buf, "%lld ms",
                  static_cast<long long>((us + 500) / 1000));
  }
  return buf;
}

// A span of seconds as an operator reads it at a glance.
std::string Span(int64_t s) {
  // A unit is kept until two of the next one fit, and the division then cuts off the remainder. So
  // 119 stays "119 s", 120 becomes "2 min", 7,199 is "119 min" and 7,200 is "2 h".
  if (s < 120) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

// A share in millionths as a percentage with one decimal.
std::string Percent(int64_t ppm) {
  char buf[32];
  // One percent is 10,000 millionths, so 12,345 reads "1.2 %".
  std::snprintf(buf, sizeof buf, "%.1f %%", static_cast<double>(ppm) / 1e4);
  return buf;
}

// Completes a key the caller has just written. An empty value becomes null, so the key stays in
// the object.
void OptionalInt(JsonWriter& w, const std::optional<int64_t>& v) {
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

// Columns padded to their widest cell; the last one is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // The first pass finds the widths, as no cell can be padded before the whole column is known.
  // Rows may differ in length; the list grows to the longest.
  std::vector<size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()), 0);
    for (size_t i = 0; i < row.size(); ++i)
      width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Two spaces separate the columns: under "subnet:" (7 characters), "route:" (6) gets 7 - 6 +
      // 2 = 3 spaces.
      if (i + 1 < row.size()) out.append(width[i] - row[i].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

Status BuildStatus(const ControlLoop& loop, int64_t now_ns,
                   std::string_view no_address_hint) {
  const LoopState& state = loop.state();
  Status s;
  s.subnet = state.wgSubnet;
  s.route = RouteState(state);
  s.restored = state.programmed.restored;
  s.pendingChange = loop.PendingChange();
  if (s.pendingChange) {
    // The dwell lets a change in once more than minDwell seconds have gone
    // by since the last attempt (fast withdrawal and restorations do not
    // wait, and are not pending for long).
    int64_t in = 0;
    // Without an earlier attempt there is no dwell to wait out and the figure stays 0. With
    // lastChange at 100 s and the clock at 103 s, minDwell - 2 seconds remain.
    if (state.programmed.lastChange) {
      in = *state.programmed.lastChange + minDwell + 1 - now_ns / kNsPerSecond;
    }
    // A change that is already due would give a negative figure; 0 makes it read as "at the next
    // round".
    s.pendingInSeconds = std::max<int64_t>(in, 0);
  }
  s.secondsSinceRouteChange = loop.SecondsSinceRouteChange();
  if (const std::string* main = loop.CurrentMain()) {
    s.main = *main;
    // Relies on CurrentMain naming a tunnel in this same map: at() throws for a name that is not
    // there.
    s.mainRttUs = state.choice.routes.at(*main).ProbeRtt;
  }
  for (const auto& [name, r] : state.choice.routes) {
    const ProbeHistory seen = loop.Seen(name);
    TunnelStatus t;
    t.name = name;
    t.up = r.Up;
    t.reason = loop.ReasonText(name, no_address_hint);
    t.probeAddress = seen.address;
    t.rttUs = r.ProbeRtt;
    t.handshakeAge = r.Age;
    t.weight = r.Up ? r.Weight : 0;
    // A tunnel with no recorded start keeps secondsInState empty, shown as "-" or null. A start
    // later than now_ns counts as 0 seconds, and 1.9 s is cut to 1.
    if (seen.sinceNs) {
      t.secondsInState =
          std::max<int64_t>(now_ns - *seen.sinceNs, 0) / kNsPerSecond;
    }
    t.failedInRow = seen.failedInRow;
    t.ok = r.Ok;
    t.fail = r.Fail;
    t.steady = loop.SteadyFigures(name);
    s.tunnels.push_back(std::move(t));
  }
  return s;
}

// These texts go into the table, the summary and the JSON's "route" value, so a new wording also
// changes what JSON readers see. The views point at string literals and stay valid after the call.
std::string_view KernelRouteStateName(KernelRouteState s) {
  switch (s) {
    case KernelRouteState::kNotProgrammed:
      return "not programmed yet";
    case KernelRouteState::kAsProgrammed:
      return "as programmed";
    case KernelRouteState::kUnknown:
      return "unknown: the last programming failed";
    case KernelRouteState::kNotFound:
      return "not found where it was programmed";
    case KernelRouteState::kMissing:
      return "missing from the kernel";
  }
  return "";
}

std::string StatusText(const Status& s) {
  std::string route(KernelRouteStateName(s.route));
  route += ", restored " + std::to_string(s.restored) +
           (s.restored == 1 ? " time" : " times");
  if (s.secondsSinceRouteChange) {
    route += ", last change " + Span(*s.secondsSinceRouteChange) + " ago";
  }
  std::vector<std::vector<std::string>> head = {
      {"subnet:", EscapeLogName(s.subnet)}, {"route:", route}};
  // Dereferences pendingInSeconds without a test: a Status with pendingChange set must carry it,
  // as BuildStatus ensures.
  if (s.pendingChange) {
    head.push_back(
        {"", "change pending, goes in " +
                 (*s.pendingInSeconds == 0
                      ? std::string("at the next round")
                      : "in " + std::to_string(*s.pendingInSeconds) + " s")});
  }
  head.push_back({"main:", s.main ? EscapeLogName(*s.main) + " (" +
                                        Milliseconds(s.mainRttUs) + ")"
                                  : std::string("none")});
  std::string out = Table(head);
  if (s.tunnels.empty()) return out + "\nno tunnels\n";

  // The cadence's columns only with a cadence, before the reason.
  const bool cadence =
      std::any_of(s.tunnels.begin(), s.tunnels.end(),
                  [](const TunnelStatus& t) { return t.steady.has_value(); });
  std::vector<std::vector<std::string>> rows = {{"TUNNEL", "STATE", "SINCE",
                                                 "WEIGHT", "RTT", "HANDSHAKE",
                                                 "FAILED", "PROBE ADDRESS"}};
  if (cadence) {
    // Headings and cells are matched by position alone, so these three must keep the order in
    // which the loop below pushes their cells.
    rows[0].insert(rows[0].end(), {"SMOOTHED", "LOSS 1 MIN", "HOLD-BACK"});
  }
  rows[0].push_back("REASON");
  for (const TunnelStatus& t : s.tunnels) {
    std::vector<std::string>& row = rows.emplace_back(std::vector<std::string>{
        EscapeLogName(t.name), t.up ? "up" : "down",
        t.secondsInState ? Span(*t.secondsInState) : "-",
        std::to_string(t.weight), Milliseconds(t.rttUs),
        t.handshakeAge < 0 ? "-" : Span(t.handshakeAge) + " ago",
        std::to_string(t.failedInRow),
        t.probeAddress.empty() ? "-" : EscapeLogName(t.probeAddress)});
    if (cadence) {
      // If just some tunnels have figures, the others still need three cells to keep REASON in its
      // column. The defaults render as "-" in each.
      const CadenceFigures f = t.steady.value_or(CadenceFigures());
      row.push_back(Milliseconds(f.smoothedRtt.value_or(-1)));
      row.push_back(f.lossPpm ? Percent(*f.lossPpm) : "-");
      row.push_back(f.holdBackMs == 0 ? "-" : Span(f.holdBackMs / 1000));
    }
    // The reason comes last because the last column is not padded, so a long text widens nothing.
    row.push_back(t.reason);
  }
  return out + "\n" + Table(rows);
}

std::string StatusJson(const Status& s) {
  JsonWriter w;
  w.BeginObject()
      .Key("subnet")
      .String(s.subnet)
      .Key("route")
      .String(KernelRouteStateName(s.route))
      .Key("routeRestorations")
      .Int(static_cast<int64_t>(s.restored))
      .Key("pendingChange")
      .Bool(s.pendingChange)
      .Key("pendingInSeconds");
  OptionalInt(w, s.pendingInSeconds);
  w.Key("secondsSinceRouteChange");
  OptionalInt(w, s.secondsSinceRouteChange);
  w.Key("main");
  if (s.main) {
    w.String(*s.main);
  } else {
    w.Null();
  }
  w.Key("tunnels").BeginArray();
  for (const TunnelStatus& t : s.tunnels) {
    w.BeginObject()
        .Key("interface")
        .String(t.name)
        .Key("up")
        .Bool(t.up)
        .Key("ok")
        .Int(t.ok)
        .Key("fail")
        .Int(t.fail)
        .Key("age")
        .Int(t.handshakeAge)
        .Key("probeRtt")
        .Int(t.rttUs)
        .Key("weight")
        .Int(t.weight)
        .Key("reason")
        .String(t.reason)
        .Key("probeAddress");
    // An empty address is written as null, so a reader need not treat an empty string as a special
    // case.
    if (t.probeAddress.empty()) {
      w.Null();
    } else {
      w.String(t.probeAddress);
    }
    w.Key("secondsInState");
    OptionalInt(w, t.secondsInState);
    w.Key("failedInRow").Int(t.failedInRow);
    // The state line's keys, with a cadence only.
    if (t.steady) CadenceKeys(*t.steady, w);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.str() + "\n";
}

std::string StatusSummary(const Status& s) {
  if (s.tunnels.empty()) return "no tunnels found";
  const auto up = std::count_if(s.tunnels.begin(), s.tunnels.end(),
                                [](const TunnelStatus& t) { return t.up; });
  std::string out = std::to_string(up) + "/" +
                    std::to_string(s.tunnels.size()) + " tunnels up";
  // With no tunnel up the line ends here, leaving out the main tunnel, the route state and any
  // pending change.
  if (up == 0) {
    return out + (s.route == KernelRouteState::kNotProgrammed
                      ? ": no route programmed yet"
                      : ": keeping the last route");
  }
  if (s.main) {
    // Rounds to the nearest millisecond, 1,500 us to 2; a missing round trip (-1) reads "0 ms".
    out += ", main " + EscapeLogName(*s.main) + " " +
           std::to_string((std::max<int64_t>(s.mainRttUs, 0) + 500) / 1000) +
           " ms";
  }
  out += ", route ";
  out += KernelRouteStateName(s.route);
  if (s.pendingChange) out += ", change pending";
  return out;
}

std::optional<std::string> StatusPacer::Next(const Status& s, int64_t now_ns) {
  std::string line = StatusSummary(s);
  // Before the first line sent_ is empty and equals no string, so the first call gives a line.
  if (sent_ == line) return std::nullopt;
  // Fixing the round trip at -1 makes it read "0 ms" in each picture, so two pictures differ only
  // if something else changed.
  Status without_rtt = s;
  without_rtt.mainRttUs = -1;
  std::string picture = StatusSummary(without_rtt);
  // With "2 ms" sent at 100 s, a "3 ms" at 104 s waits and goes out from 110 s on.
  if (sent_ && picture == picture_ &&
      now_ns - sentNs_ < kStatusRttSeconds * kNsPerSecond)
    return std::nullopt;
  // Recorded only for a line that is returned. A held-back line leaves sentNs_ alone, so constant
  // jitter cannot push the next line further away.
  sent_ = line;
  picture_ = std::move(picture);
  sentNs_ = now_ns;
  return line;
}

std::string AnswerRequest(const ControlLoop& loop, int64_t now_ns,
                          std::string_view request,
                          std::string_view no_address_hint) {
  // Lets a client end its lines with CR LF. Beyond this one character the match is exact: other
  // case or a trailing space gives the error answer.
  if (!request.empty() && request.back() == '\r') request.remove_suffix(1);
  if (request == "status")
    return StatusText(BuildStatus(loop, now_ns, no_address_hint));
  if (request == "status json")
    return StatusJson(BuildStatus(loop, now_ns, no_address_hint));
  if (request == "check") return CheckAnswer(loop, loop.kernel_routes());
  return "error: unknown request \"" + EscapeLogName(request) +
         "\"; known: status, status json, check\n";
}

}  // namespace lanefold
