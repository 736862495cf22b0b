// The state line: the loop's picture as one line of JSON, written to the log
// on request. Its definition lives apart from the cycle so that the report's
// layout can change without touching the decisions.
#include "base/json.h"
#include "route/loop.h"

namespace lanefold {

std::string ControlLoop::StateJson() {
  JsonWriter w;
  // The report shows the picture the daemon keeps: the weights the decision
  // stage gave, 0 for a down tunnel, and the main tunnel only while it is up.
  // The decision stage does not run while every tunnel is down, so a record
  // may still hold the weight it had when it was last up.
  w.BeginObject().Key("tunnels").BeginArray();
  for (const auto& [name, r] : state_.routes) {
    w.BeginObject()
        .Key("interface")
        .String(r.Interface)
        .Key("up")
        .Bool(r.Up)
        .Key("ok")
        .Int(r.Ok)
        .Key("fail")
        .Int(r.Fail)
        .Key("age")
        .Int(r.Age)
        .Key("probeRtt")
        .Int(r.ProbeRtt)
        .Key("weight")
        .Int(r.Up ? r.Weight : 0)
        .Key("reason")
        .String(TunnelReason(r, Seen(name).latest))
        .EndObject();
  }
  w.EndArray().Key("main");
  if (const std::string* main = CurrentMain()) {
    w.String(*main);
  } else {
    w.Null();
  }
  w.Key("pendingChange")
      .Bool(PendingChange())
      .Key("routeRestorations")
      .Int(static_cast<int64_t>(state_.programmed.restored))
      .Key("secondsSinceRouteChange");
  if (state_.lastChange) {
    w.Int(clock_.BootSeconds() - *state_.lastChange);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.str();
}

}  // namespace lanefold
