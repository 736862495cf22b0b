#include "route/state_line.h"

#include <cstdint>
#include <optional>

#include "base/json.h"

namespace lanefold {

void CadenceKeys(const CadenceFigures& f, JsonWriter& w) {
  w.Key("holdBackMs")
      .Int(f.holdBackMs)
      .Key("smoothedRtt")
      .Int(f.smoothedRtt.value_or(-1))
      .Key("lossPpm");
  if (f.lossPpm) {
    w.Int(*f.lossPpm);
  } else {
    w.Null();
  }
}

std::string StateLine(const ControlLoop& loop,
                      std::string_view no_address_hint) {
  const LoopState& state = loop.state();
  JsonWriter w;
  // The report shows the picture the daemon keeps: the weights the decision
  // stage gave, 0 for a down tunnel, and the main tunnel only while it is up.
  // The decision stage does not run while every tunnel is down, so a record
  // may still hold the weight it had when it was last up.
  w.BeginObject().Key("tunnels").BeginArray();
  for (const auto& [name, r] : state.choice.routes) {
    const std::optional<CadenceFigures> steady = loop.SteadyFigures(name);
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
        .String(loop.ReasonText(name, no_address_hint));
    if (steady) CadenceKeys(*steady, w);
    w.EndObject();
  }
  w.EndArray().Key("main");
  if (const std::string* main = loop.CurrentMain()) {
    w.String(*main);
  } else {
    w.Null();
  }
  w.Key("pendingChange")
      .Bool(loop.PendingChange())
      .Key("routeRestorations")
      .Int(static_cast<int64_t>(state.programmed.restored))
      .Key("secondsSinceRouteChange");
  if (const std::optional<int64_t> age = loop.SecondsSinceRouteChange()) {
    w.Int(*age);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.str();
}

}  // namespace lanefold
