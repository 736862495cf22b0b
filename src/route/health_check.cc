/*
 * Turns the control loop's picture into one verdict with its reason, and gives it out in two ways.
 * RouteHealth sets the tunnels that are up against the weights last programmed; CheckAnswer adds a
 * fresh kernel read on request, while TrackFile keeps the verdict on disk as a number. TrackFile
 * remembers the last value written, so updates with an unchanged verdict cost no write.
 */
#include "route/health_check.h"

#include <vector>

#include "base/log.h"
#include "base/log_name.h"

namespace lanefold {

Health RouteHealth(const ControlLoop& loop) {
  const LoopState& state = loop.state();
  const RouteTable& routes = state.choice.routes;
  if (routes.empty()) return {false, "no tunnels found"};
  size_t up = 0;
  std::string in_route;
  for (const auto& [name, r] : routes) {
    if (!r.Up) continue;
    ++up;
    // An up tunnel without a programmed weight counts but carries nothing: with wg.a and wg.b up
    // and only wg.a programmed, the count is 2/2 and in_route is "wg.a".
    const auto w = state.programmed.weights.find(name);
    if (w == state.programmed.weights.end() || w->second <= 0) continue;
    in_route += (in_route.empty() ? "" : " ") + EscapeLogName(name);
  }
  const std::string count =
      std::to_string(up) + "/" + std::to_string(routes.size());
  if (up == 0) return {false, "no tunnel up (" + count + ")"};
  // Tested before in_route, which is empty here too and would give the wrong reason.
  if (state.programmed.weights.empty()) {
    return {false, "no route programmed yet (" + count + " tunnels up)"};
  }
  if (in_route.empty()) {
    return {false, "no tunnel of the route is up (" + count +
                       " tunnels up, waiting to join the route)"};
  }
  std::string why = count + " tunnels up";
  if (const std::string* main = loop.CurrentMain())
    why += ", main " + EscapeLogName(*main);
  return {true, why + ", route through " + in_route};
}

std::string CheckAnswer(const ControlLoop& loop, KernelRoutes* kernel) {
  const Health h = RouteHealth(loop);
  if (!h.healthy) return "fail: " + h.why + "\n";
  if (kernel == nullptr) {
    return "ok: " + h.why +
           " (as programmed: the kernel's route is not watched)\n";
  }
  const LoopState& state = loop.state();
  const std::string subnet = EscapeLogName(state.wgSubnet);
  // Without a reference there is nothing to compare, so the answer is a failure although
  // RouteHealth was healthy.
  if (!state.programmed.reference) {
    return "fail: the route to " + subnet +
           " last programmed was not found in the kernel\n";
  }
  std::vector<KernelRoute> routes;
  if (Error err = kernel->Read(routes); err.failed()) {
    return "fail: cannot read the kernel's route to " + subnet + ": " +
           EscapeLogName(err.text()) + "\n";
  }
  // One match is enough, whatever other routes stand beside it; the order of next hops does not
  // matter.
  for (const KernelRoute& r : routes) {
    if (SameKernelRoute(r, *state.programmed.reference))
      return "ok: " + h.why + ", in the kernel\n";
  }
  return "fail: the kernel does not hold lanefold's route to " + subnet +
         (routes.empty() ? " (missing)" : " (changed outside lanefold)") + "\n";
}

// path_ is declared before writer_, so it is copied before the parameter is moved from; swapping
// the members would leave it with a moved-from string.
TrackFile::TrackFile(std::string path, TextfileWriter::WriteFn write)
    : path_(path), writer_(std::move(path), std::move(write), "track file") {}

void TrackFile::Update(const ControlLoop& loop) {
  const Health h = RouteHealth(loop);
  Set(h.healthy ? kTrackHealthy : kTrackFailed, h.why);
}

void TrackFile::Fail(const std::string& why) { Set(kTrackFailed, why); }

void TrackFile::Set(int64_t value, const std::string& why) {
  // An empty written_ equals no value, so the first call always writes. A new reason with the same
  // value is neither written nor logged.
  if (written_ == value) return;
  writer_.Write(std::to_string(value) + "\n");
  // A failed write leaves the file as it was, and `written_` with it: the
  // value is tried again at the next update (the writer said why once).
  if (writer_.failing()) return;
  written_ = value;
  writeLog("track file " + EscapeLogName(path_) + " now " +
           std::to_string(value) + ": " + why);
}

}  // namespace lanefold
