#include "route/loop.h"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/json.h"
#include "base/log.h"
#include "host/env.h"
#include "route/listing_note.h"
#include "route/routes.h"
#include "route/slices.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

int64_t RttKey(const RouteInferface* r) {
  return r->ProbeRtt < 0 ? noAnswerRttKey : r->ProbeRtt;
}

bool AnyUp(const RouteTable& routes) {
  return std::any_of(routes.begin(), routes.end(),
                     [](const auto& kv) { return kv.second.Up; });
}

}  // namespace

bool SameRoute(const KernelRoute& kernel,
               const std::map<std::string, int64_t>& weights) {
  if (!kernel.present || kernel.type != RTN_UNICAST) return false;
  if (kernel.hops.size() != weights.size()) return false;
  std::set<std::string_view> devs;
  for (const KernelHop& hop : kernel.hops) {
    if (!hop.via.empty() || !devs.insert(hop.dev).second) return false;
    auto it = weights.find(hop.dev);
    if (it == weights.end()) return false;
    // The kernel keeps no weight for a lone next hop.
    if (hop.weight ? *hop.weight != it->second : kernel.hops.size() != 1)
      return false;
  }
  return true;
}

ControlLoop::ControlLoop(CommandRunner& runner, Clock& clock,
                         InterfaceLister lister, KernelRoutes* kernel)
    : runner_(runner),
      clock_(clock),
      lister_(std::move(lister)),
      kernel_(kernel) {
  state_.routesHash = RoutesHash(state_.routes);
  state_.wgSubnet = LookupEnv(kEnvSubnet).value_or("");
  state_.wgPrivateIp = LookupEnv(kEnvPrivateIp).value_or("");
}

void ControlLoop::RunCycle() {
  const std::vector<std::string> ifcs = lister_();
  if (!TakeListing(ifcs)) return;
  for (const std::string& ifc : ifcs) {
    NoteProbe(ifc, UpdateHealth(runner_, clock_, Record(ifc)));
  }
  DecideIfAnyUp();
}

bool ControlLoop::TakeListing(const std::vector<std::string>& ifcs) {
  // An empty listing (no tunnels, or a directory that cannot be read) leaves
  // everything as it is: a passing glitch must not tear down the route. The
  // first cycle of each run of empty listings says so, so a daemon that
  // finds nothing does not idle in silence, nor repeat itself every second.
  // A change of the reason (the directory made, or gone) is said again.
  if (ifcs.empty()) {
    ListingNote note = NoTunnelNote();
    if (!state_.listedNone || note.text != state_.noTunnelText) {
      writeLog(note.text, note.priority);
      state_.noTunnelText = std::move(note.text);
      state_.listedNone = true;
    }
    return false;
  }
  if (state_.listedNone) {
    const ListingNote note = TunnelsFoundNote(ifcs.size());
    writeLog(note.text, note.priority);
    state_.listedNone = false;
  }

  std::unordered_set<std::string_view> listed(ifcs.begin(), ifcs.end());
  for (auto it = state_.routes.begin(); it != state_.routes.end();) {
    if (listed.count(it->second.Interface) == 0) {
      if (state_.mainRoute && *state_.mainRoute == it->second.Interface)
        state_.mainRoute.reset();
      state_.seen.erase(it->first);
      state_.probeNanos.erase(it->first);
      it = state_.routes.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

RouteInferface& ControlLoop::Record(const std::string& ifc) {
  auto [it, inserted] = state_.routes.try_emplace(ifc);
  if (inserted) {
    it->second.Interface = ifc;
    // No handshake read yet. Only the state report shows the age of a
    // tunnel that is down, and the hash leaves the age out.
    it->second.Age = -1;
  }
  return it->second;
}

void ControlLoop::NoteProbe(const std::string& ifc, ProbeOutcome outcome) {
  ProbeHistory& h = state_.seen[ifc];
  h.latest = outcome;
  h.failedInRow = outcome == ProbeOutcome::kAnswered ? 0 : h.failedInRow + 1;
}

bool ControlLoop::ApplyProbe(const std::string& ifc, const ProbeReading& p,
                             int64_t probe_nanos) {
  RouteInferface& r = Record(ifc);
  const bool was_up = r.Up;
  NoteProbe(ifc, ApplyReading(r, p));
  state_.probeNanos[ifc] = probe_nanos;
  return r.Up != was_up;
}

void ControlLoop::DecideIfAnyUp() {
  if (AnyUp(state_.routes)) DecisionStage();
}

void ControlLoop::DecisionStage() {
  std::vector<RouteInferface*> all;
  all.reserve(state_.routes.size());
  for (auto& kv : state_.routes) all.push_back(&kv.second);
  std::vector<RouteInferface*> routeValues =
      Filter(all, [](const RouteInferface* r) { return r->Up; });
  if (routeValues.empty()) return;
  std::sort(routeValues.begin(), routeValues.end(),
            [](const RouteInferface* a, const RouteInferface* b) {
              return RttKey(a) - RttKey(b) < 0;
            });

  RouteInferface* mainRouteCandidate = routeValues.front();
  if (state_.mainRoute) {
    auto it = state_.routes.find(*state_.mainRoute);
    RouteInferface* current = it == state_.routes.end() ? nullptr : &it->second;
    if (current != nullptr && current->Up) {
      if (current->Interface == mainRouteCandidate->Interface) {
        mainRouteCandidate = current;
      } else {
        const int64_t d = current->ProbeRtt - mainRouteCandidate->ProbeRtt;
        // 0/0 is NaN and x/0 infinite: NaN compares false (stay), infinity
        // true (switch).
        const double q = static_cast<double>(current->ProbeRtt) /
                         static_cast<double>(mainRouteCandidate->ProbeRtt);
        if (!(d > diffMicroSeconds || q > diffRatio))
          mainRouteCandidate = current;
      }
    }
  }
  state_.mainRoute = mainRouteCandidate->Interface;

  for (auto& [name, r] : state_.routes) {
    if (r.Interface == mainRouteCandidate->Interface) {
      r.Weight = mainRouteWeight;
    } else if (r.Up) {
      r.Weight = secondaryRoutesWeight;
    } else {
      r.Weight = 0;
    }
  }

  const uint64_t newRoutesHash = RoutesHash(state_.routes);
  const bool changed =
      !state_.routesHash || *state_.routesHash != newRoutesHash;

  const int64_t t1 = clock_.BootSeconds();
  const std::optional<std::string> found = KernelRouteDiffers();
  const bool restore = found && !RestorationHeld(t1);
  if (found && !restore && !state_.fighting) {
    writeLog(std::string("another program keeps changing the route to ") +
                 EscapeLogName(state_.wgSubnet) +
                 ": lanefold puts it back at most once every " +
                 std::to_string(minDwell) +
                 " s (stop lanefold to manage the route by hand)",
             LogPriority::kWarning);
    state_.fighting = true;
  }
  if (!found && state_.fighting && !RestorationHeld(t1))
    state_.fighting = false;
  if (!restore) {
    if (!changed) return;
    if (state_.lastChange && t1 - *state_.lastChange <= minDwell &&
        !FastWithdrawalDue())
      return;
  } else {
    writeLog(std::string("route to ") + EscapeLogName(state_.wgSubnet) + " " +
                 *found + "; putting it back",
             LogPriority::kWarning);
  }
  const int64_t t2 = clock_.BootSeconds();

  Error err = ApplyEcmpWeights(runner_, state_.wgSubnet, state_.wgPrivateIp,
                               state_.routes);
  ProgrammingRecord& p = state_.programmed;
  if (restore) {
    ++p.restored;
    state_.lastRestore = t2;
  }
  if (err.failed()) {
    writeLog(RouteFailureText(err.text(), state_.wgSubnet, state_.wgPrivateIp),
             LogPriority::kErr);
    state_.routesHash.reset();
    ++p.failed;
  } else {
    state_.routesHash = newRoutesHash;
    ++p.ok;
    p.lastOkWall = clock_.WallSeconds();
    p.weights.clear();
    // The command's next hops are exactly the up records.
    for (const auto& [name, r] : state_.routes) {
      if (r.Up) p.weights.emplace(name, r.Weight);
    }
  }
  state_.lastChange = t2;
}

ProbeHistory ControlLoop::Seen(const std::string& name) const {
  auto it = state_.seen.find(name);
  if (it != state_.seen.end()) return it->second;
  // Every record is probed in the cycle that creates it; a record put in
  // place by other means reads as its counters say.
  ProbeHistory h;
  auto r = state_.routes.find(name);
  if (r != state_.routes.end()) h.failedInRow = r->second.Fail;
  return h;
}

const std::string* ControlLoop::CurrentMain() const {
  if (!state_.mainRoute) return nullptr;
  auto it = state_.routes.find(*state_.mainRoute);
  if (it == state_.routes.end() || !it->second.Up) return nullptr;
  return &it->first;
}

bool ControlLoop::FastWithdrawalDue() const {
  // Looked up only when the dwell holds a change back.
  if (LookupEnv(kEnvFastWithdraw) != "1") return false;
  // After a failed programming (no hash) the kernel's next hops are unknown:
  // nothing is bypassed until a programming succeeds again.
  if (!state_.routesHash) return false;
  const auto& hops = state_.programmed.weights;
  return std::any_of(hops.begin(), hops.end(), [this](const auto& hop) {
    auto it = state_.routes.find(hop.first);
    return it == state_.routes.end() || !it->second.Up;
  });
}

std::optional<std::string> ControlLoop::KernelRouteDiffers() {
  // Before the first success, and after a failure, the daemon does not know
  // what the kernel should hold.
  if (kernel_ == nullptr || !state_.routesHash || state_.programmed.ok == 0)
    return std::nullopt;
  KernelRoute route;
  if (Error err = kernel_->Read(route); err.failed()) {
    if (!state_.kernelReadFailing) {
      writeLog(std::string("cannot read the kernel's route to ") +
                   EscapeLogName(state_.wgSubnet) + ": " + err.text(),
               LogPriority::kErr);
      state_.kernelReadFailing = true;
    }
    return std::nullopt;
  }
  if (state_.kernelReadFailing) {
    writeLog(std::string("reading the kernel's route to ") +
             EscapeLogName(state_.wgSubnet) + " works again");
    state_.kernelReadFailing = false;
  }
  if (SameRoute(route, state_.programmed.weights)) return std::nullopt;
  if (!route.present) return "is missing from the kernel";
  return std::string("was changed outside lanefold, found: ") +
         DescribeHops(route);
}

bool ControlLoop::RestorationHeld(int64_t t) const {
  return state_.lastRestore && t - *state_.lastRestore <= minDwell;
}

int ControlLoop::KernelEventFd() const {
  return kernel_ == nullptr ? -1 : kernel_->EventFd();
}

bool ControlLoop::KernelEventCallsForCycle() {
  if (kernel_ == nullptr || !kernel_->TakeEvents()) return false;
  // The decision stage, which puts the route back, runs only with a tunnel
  // up; a held restoration waits for the cycle past the dwell.
  if (!AnyUp(state_.routes) || RestorationHeld(clock_.BootSeconds()))
    return false;
  return KernelRouteDiffers().has_value();
}

bool ControlLoop::PendingChange() {
  // The decision stage has brought the weights up to date; a change is
  // pending when that picture is not the one last programmed.
  return AnyUp(state_.routes) &&
         (!state_.routesHash ||
          *state_.routesHash != RoutesHash(state_.routes));
}

}  // namespace lanefold
