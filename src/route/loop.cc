#include "route/loop.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "base/json.h"
#include "base/log.h"
#include "host/env.h"
#include "route/listing_note.h"
#include "route/route_text.h"
#include "route/routes.h"
#include "route/slices.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

bool AnyUp(const RouteTable& routes) {
  return std::any_of(routes.begin(), routes.end(),
                     [](const auto& kv) { return kv.second.Up; });
}

}  // namespace

bool MadeByCommand(const KernelRoute& kernel,
                   const std::map<std::string, int64_t>& weights,
                   const std::function<int(const std::string&)>& link_index) {
  if (!kernel.present || kernel.type != RouteType::kUnicast ||
      kernel.protocol != kRouteProtocolStatic ||
      kernel.hops.size() != weights.size())
    return false;
  std::set<std::string_view> used;
  for (const KernelHop& hop : kernel.hops) {
    if (!hop.via.empty()) return false;
    auto it = weights.find(hop.dev);
    if (it == weights.end() && hop.ifindex > 0) {
      it = std::find_if(weights.begin(), weights.end(), [&](const auto& w) {
        return link_index(w.first) == hop.ifindex;
      });
    }
    if (it == weights.end() || !used.insert(it->first).second) return false;
    // A lone next hop has a weight, but the kernel does not report it.
    if (hop.weight ? *hop.weight != it->second : kernel.hops.size() != 1)
      return false;
  }
  return true;
}

bool SameKernelRoute(const KernelRoute& a, const KernelRoute& b) {
  if (a.present != b.present || a.type != b.type || a.protocol != b.protocol ||
      a.prefsrc != b.prefsrc || a.mtu != b.mtu || a.mtuLocked != b.mtuLocked ||
      a.hops.size() != b.hops.size())
    return false;
  using Hop =
      std::tuple<std::string_view, std::string_view, std::optional<int64_t>>;
  auto hops = [](const KernelRoute& r) {
    std::vector<Hop> out;
    out.reserve(r.hops.size());
    for (const KernelHop& h : r.hops) out.emplace_back(h.dev, h.via, h.weight);
    std::sort(out.begin(), out.end());
    return out;
  };
  return hops(a) == hops(b);
}

ControlLoop::ControlLoop(CommandRunner& runner, Clock& clock,
                         InterfaceLister lister, KernelRoutes* kernel)
    : runner_(runner),
      clock_(clock),
      lister_(std::move(lister)),
      kernel_(kernel) {
  state_.programmed.routesHash = RoutesHash(state_.choice.routes);
  state_.wgSubnet = LookupEnv(kEnvSubnet).value_or("");
  state_.wgPrivateIp = LookupEnv(kEnvPrivateIp).value_or("");
}

bool ControlLoop::Discover(std::vector<std::string>& ifcs) {
  ifcs = lister_();
  return TakeListing(ifcs);
}

bool ControlLoop::TakeListing(const std::vector<std::string>& ifcs) {
  // An empty listing (no tunnels, or a directory that cannot be read) leaves
  // everything as it is: a passing glitch must not tear down the route. The
  // first cycle of each run of empty listings says so, so a daemon that
  // finds nothing does not idle in silence, nor repeat itself every second.
  // A change of the reason (the directory made, or gone) is said again.
  if (ifcs.empty()) {
    ListingNote note = NoTunnelNote();
    if (!state_.choice.listedNone || note.text != state_.choice.noTunnelText) {
      writeLog(note.text, note.priority);
      state_.choice.noTunnelText = std::move(note.text);
      state_.choice.listedNone = true;
    }
    return false;
  }
  if (state_.choice.listedNone) {
    const ListingNote note = TunnelsFoundNote(ifcs.size());
    writeLog(note.text, note.priority);
    state_.choice.listedNone = false;
  }
  SayListing(ifcs);

  std::unordered_set<std::string_view> listed(ifcs.begin(), ifcs.end());
  std::optional<std::string> gone_up;
  const int64_t now = clock_.BootNanoseconds();
  for (auto it = state_.choice.parked.begin();
       it != state_.choice.parked.end();) {
    it = now - it->second.since >= it->second.damping.DecayNs(now)
             ? state_.choice.parked.erase(it)
             : std::next(it);
  }
  for (auto it = state_.choice.routes.begin();
       it != state_.choice.routes.end();) {
    if (listed.count(it->second.Interface) == 0) {
      if (it->second.Up) gone_up = it->first;
      if (Steadiness* s = SteadyDown(it->first, it->second.Up)) {
        // Its run of answers ends here: back, it proves itself anew.
        s->damping.Probe(now, false);
        if (s->damping.DecayNs(now) > 0)
          state_.choice.parked[it->first] = {s->damping, now};
      }
      if (state_.choice.mainRoute &&
          *state_.choice.mainRoute == it->second.Interface) {
        state_.said.goneMain = state_.choice.mainRoute;
        state_.choice.mainRoute.reset();
      }
      state_.choice.seen.erase(it->first);
      state_.choice.probeNanos.erase(it->first);
      state_.choice.vanished.erase(it->first);
      state_.choice.steady.erase(it->first);
      it = state_.choice.routes.erase(it);
    } else {
      ++it;
    }
  }
  if (gone_up && !AnyUp(state_.choice.routes)) SayAllDown(*gone_up);
  for (const std::string& name : state_.said.listed) {
    if (listed.count(name) == 0) state_.said.budget.Forget(name);
  }
  state_.said.listed = std::set<std::string>(ifcs.begin(), ifcs.end());
  return true;
}

void ControlLoop::Say(const std::string& key, const ChangeLine& line) {
  int64_t left_out = 0;
  if (!state_.said.budget.Take(key, clock_.BootNanoseconds(), &left_out))
    return;
  if (left_out > 0) {
    const ChangeLine summary = SuppressedLine(key, left_out);
    writeLog(summary.text, summary.priority);
  }
  writeLog(line.text, line.priority);
}

void ControlLoop::SayUpDown(const std::string& ifc, bool was_up,
                            ProbeOutcome outcome) {
  const RouteInferface& r = state_.choice.routes.at(ifc);
  if (r.Up == was_up) return;
  const std::string& target = state_.choice.seen[ifc].target;
  if (r.Up) {
    Say(ifc, TunnelUpLine(ifc, r.ProbeRtt, target));
    return;
  }
  Say(ifc, TunnelDownLine(ifc, TunnelReasonKind(r, outcome), target,
                          state_.choice.seen[ifc].refused));
  if (!AnyUp(state_.choice.routes)) SayAllDown(ifc);
}

void ControlLoop::SayAllDown(const std::string& key) {
  Say(key, AllDownLine(state_.programmed.weights));
}

void ControlLoop::SayListing(const std::vector<std::string>& ifcs) {
  const std::set<std::string> now(ifcs.begin(), ifcs.end());
  for (const std::string& name : state_.said.listed) {
    if (now.count(name) == 0) Say(name, TunnelListedLine(name, false));
  }
  for (const std::string& name : now) {
    if (state_.said.listed.count(name) == 0) {
      Say(name, TunnelListedLine(name, true));
      state_.said.notUpSince[name] = clock_.BootNanoseconds();
    }
  }
  for (auto it = state_.said.notUpSince.begin();
       it != state_.said.notUpSince.end();) {
    it = now.count(it->first) == 0 ? state_.said.notUpSince.erase(it)
                                   : std::next(it);
  }
}

void ControlLoop::SayNotUp(const std::string& ifc) {
  auto it = state_.said.notUpSince.find(ifc);
  if (it == state_.said.notUpSince.end()) return;
  if (state_.choice.routes.at(ifc).Up) {
    state_.said.notUpSince.erase(it);
    return;
  }
  if (clock_.BootNanoseconds() - it->second < kNotUpAfterNs) return;
  state_.said.notUpSince.erase(it);
  Say(ifc, NotUpLine(ifc, ReasonText(ifc)));
}

void ControlLoop::SayJoinedHeld(int64_t now, int64_t due) {
  std::set<std::string> up;
  for (const auto& [name, r] : state_.choice.routes) {
    if (r.Up) up.insert(name);
  }
  // A tunnel that left the directory has said so itself.
  for (const std::string& name : state_.said.heldUp) {
    if (up.count(name) == 0 && state_.choice.routes.count(name) != 0)
      Say("", HeldJoinedLine(name, due - now));
  }
  state_.said.heldUp = std::move(up);
}

void ControlLoop::SayMain(const RouteInferface& next) {
  MainSwitch s;
  s.name = next.Interface;
  // The figures the choice was made by: smoothed with the cadence on.
  s.rtt = RankingRtt(next);
  auto old = state_.choice.mainRoute
                 ? state_.choice.routes.find(*state_.choice.mainRoute)
                 : state_.choice.routes.end();
  if (old != state_.choice.routes.end()) {
    s.cause = old->second.Up ? MainCause::kFaster : MainCause::kOldDown;
    s.old = old->first;
    s.oldRtt = RankingRtt(old->second);
  } else if (state_.said.goneMain && *state_.said.goneMain != next.Interface) {
    s.cause = MainCause::kOldGone;
    s.old = *state_.said.goneMain;
  }
  state_.said.goneMain.reset();
  // A tunnel's going down costs its own budget; the rest the new main's.
  Say(s.cause == MainCause::kOldDown ? s.old : s.name, MainChangeLine(s));
}

RouteInferface& ControlLoop::Record(const std::string& ifc) {
  auto [it, inserted] = state_.choice.routes.try_emplace(ifc);
  if (inserted) {
    it->second.Interface = ifc;
    // No handshake read yet. Only the state report shows the age of a
    // tunnel that is down, and the hash leaves the age out.
    it->second.Age = -1;
  }
  return it->second;
}

void ControlLoop::NoteProbe(const std::string& ifc, ProbeOutcome outcome,
                            const ProbeReading& p, bool up_changed) {
  auto [it, first] = state_.choice.seen.try_emplace(ifc);
  ProbeHistory& h = it->second;
  h.latest = outcome;
  h.failedInRow = outcome == ProbeOutcome::kAnswered ? 0 : h.failedInRow + 1;
  h.address = p.target;
  if (!p.target.empty()) h.target = p.target;
  h.unreadable = outcome == ProbeOutcome::kUnreadable ? p.unreadable : "";
  h.refused = outcome == ProbeOutcome::kRefusedAddress ? p.refused : "";
  if (first || up_changed) h.sinceNs = clock_.BootNanoseconds();
}

bool ControlLoop::ApplyProbe(const std::string& ifc, const ProbeReading& p,
                             std::optional<int64_t> probe_nanos) {
  RouteInferface& r = Record(ifc);
  const bool was_up = r.Up;
  // A refusal is said once, when it begins (or the address refused
  // changes): by the down line when the tunnel was up, else here.
  const auto before = state_.choice.seen.find(ifc);
  const bool new_refusal =
      !p.refused.empty() &&
      !(before != state_.choice.seen.end() &&
        before->second.latest == ProbeOutcome::kRefusedAddress &&
        before->second.refused == p.refused);
  const ProbeOutcome outcome = ApplyReading(r, p, cadence_.downAfter);
  // Before the history and the lines: a return held back is no return yet.
  if (cadence_.on)
    KeepSteady(ifc, r, was_up, outcome == ProbeOutcome::kAnswered);
  NoteProbe(ifc, outcome, p, r.Up != was_up);
  if (probe_nanos) state_.choice.probeNanos[ifc] = *probe_nanos;
  if (new_refusal && !was_up) {
    Say(ifc,
        TunnelDownLine(ifc, ReasonKind::kRefusedAddress, p.target, p.refused));
  }
  SayUpDown(ifc, was_up, outcome);
  SayNotUp(ifc);
  return r.Up != was_up;
}

void ControlLoop::KeepSteady(const std::string& ifc, RouteInferface& r,
                             bool was_up, bool answered) {
  const int64_t now = clock_.BootNanoseconds();
  auto [it, fresh] = state_.choice.steady.try_emplace(ifc);
  Steadiness& s = it->second;
  if (auto p = state_.choice.parked.find(ifc);
      fresh && p != state_.choice.parked.end()) {
    s.damping = p->second.damping;
    state_.choice.parked.erase(p);
  }
  s.loss.Add(now, answered);
  if (answered) s.rtt.Add(now, r.ProbeRtt);
  s.damping.Probe(now, answered);
  if (was_up && !r.Up) {
    s.damping.Down(now);
    // Back up, it is ranked by what it answers then.
    s.rtt.Reset();
  } else if (!was_up && r.Up) {
    // Withdrawals are immediate; a return waits for the hold-back. The
    // record keeps counting its good probes meanwhile.
    if (s.damping.Admits(now)) {
      s.damping.Up(now);
    } else {
      r.Up = false;
    }
  }
}

Steadiness* ControlLoop::SteadyDown(const std::string& ifc, bool was_up) {
  if (!cadence_.on) return nullptr;
  auto it = state_.choice.steady.find(ifc);
  if (it == state_.choice.steady.end()) return nullptr;
  if (was_up) it->second.damping.Down(clock_.BootNanoseconds());
  it->second.rtt.Reset();
  return &it->second;
}

const Steadiness* ControlLoop::Steady(const std::string& name) const {
  if (!cadence_.on) return nullptr;
  auto it = state_.choice.steady.find(name);
  return it == state_.choice.steady.end() ? nullptr : &it->second;
}

std::optional<CadenceFigures> ControlLoop::SteadyFigures(
    const std::string& name) const {
  const Steadiness* s = Steady(name);
  if (s == nullptr) return std::nullopt;
  return Figures(*s, clock_.BootNanoseconds());
}

std::string ControlLoop::ReasonText(const std::string& name,
                                    std::string_view no_address_hint) const {
  const ProbeHistory seen = Seen(name);
  const ProbeOutcome latest = seen.latest;
  auto it = state_.choice.routes.find(name);
  if (it == state_.choice.routes.end()) return "";
  const RouteInferface& r = it->second;
  if (const std::optional<CadenceFigures> f = SteadyFigures(name);
      f && !r.Up && latest == ProbeOutcome::kAnswered && r.Ok >= successUp)
    return "held back (" + std::to_string(f->holdBackMs) + " ms)";
  return TunnelReason(
      r, latest, no_address_hint,
      latest == ProbeOutcome::kRefusedAddress ? seen.refused : seen.unreadable);
}

int64_t ControlLoop::RankingRtt(const RouteInferface& r) const {
  if (const Steadiness* s = Steady(r.Interface)) {
    if (const std::optional<int64_t> smoothed = s->rtt.Micros())
      return *smoothed;
  }
  return r.ProbeRtt;
}

void ControlLoop::DecideIfAnyUp() {
  if (AnyUp(state_.choice.routes)) DecisionStage();
}

void ControlLoop::RoundEnded() { DecideIfAnyUp(); }

void ControlLoop::ReadingsApplied(bool tunnel_went_down) {
  if (tunnel_went_down && !state_.choice.listedNone) DecideIfAnyUp();
}

bool ControlLoop::Announcements(Readings readings) {
  if (!KernelEventCallsForCycle()) return false;
  if (readings == Readings::kPerRound) return true;
  DecideIfAnyUp();
  return false;
}

void ControlLoop::DecisionStage() {
  RouteInferface* mainRouteCandidate = ChooseMain();
  if (mainRouteCandidate == nullptr) return;
  if (state_.choice.mainRoute != mainRouteCandidate->Interface)
    SayMain(*mainRouteCandidate);
  state_.choice.mainRoute = mainRouteCandidate->Interface;
  Weigh(mainRouteCandidate->Interface);
  const uint64_t newRoutesHash = RoutesHash(state_.choice.routes);
  const std::optional<Programming> due = ProgrammingDue(newRoutesHash);
  if (!due) return;
  const int64_t t2 = clock_.BootSeconds();
  RouteChange change;
  const Error err = Program(*due, change);
  RecordProgramming(err, *due, change, newRoutesHash, t2);
}

RouteInferface* ControlLoop::ChooseMain() {
  std::vector<RouteInferface*> all;
  all.reserve(state_.choice.routes.size());
  for (auto& kv : state_.choice.routes) all.push_back(&kv.second);
  std::vector<RouteInferface*> routeValues =
      Filter(all, [](const RouteInferface* r) { return r->Up; });
  if (routeValues.empty()) return nullptr;
  // Only a tunnel that answered its latest probe may win the main. One that
  // stays up through a few misses (LANEFOLD_DOWN_AFTER) has no round trip
  // to rank: its sort key would put it before every tunnel slower than
  // noAnswerRttKey, and the switch test would read its -1 as the fastest of
  // all. A current main in that state stays (its misses are what the
  // setting forgives); with no main and no answer, nothing is decided until
  // one comes, and the route stays as it is.
  RouteInferface* current = nullptr;
  if (state_.choice.mainRoute) {
    auto it = state_.choice.routes.find(*state_.choice.mainRoute);
    if (it != state_.choice.routes.end() && it->second.Up)
      current = &it->second;
  }
  routeValues = Filter(
      routeValues, [](const RouteInferface* r) { return r->ProbeRtt >= 0; });
  if (routeValues.empty()) return current;
  auto key = [this](const RouteInferface* r) {
    const int64_t rtt = RankingRtt(*r);
    return rtt < 0 ? noAnswerRttKey : rtt;
  };
  std::sort(routeValues.begin(), routeValues.end(),
            [&key](const RouteInferface* a, const RouteInferface* b) {
              return key(a) - key(b) < 0;
            });

  RouteInferface* mainRouteCandidate = routeValues.front();
  if (current != nullptr) {
    if (current->Interface == mainRouteCandidate->Interface) {
      mainRouteCandidate = current;
    } else {
      // With the cadence on, the smoothed figures. Without, a current main
      // that missed its latest probe reads -1 here: d and q come out
      // negative, and it stays.
      const int64_t cur = RankingRtt(*current);
      const int64_t cand = RankingRtt(*mainRouteCandidate);
      const int64_t d = cur - cand;
      // 0/0 is NaN and x/0 infinite: NaN compares false (stay), infinity
      // true (switch).
      const double q = static_cast<double>(cur) / static_cast<double>(cand);
      if (!(d > diffMicroSeconds || q > diffRatio))
        mainRouteCandidate = current;
    }
  }
  return mainRouteCandidate;
}

void ControlLoop::Weigh(const std::string& main) {
  for (auto& [name, r] : state_.choice.routes) {
    if (r.Interface == main) {
      r.Weight = mainRouteWeight;
    } else if (r.Up) {
      r.Weight = secondaryRoutesWeight;
    } else {
      r.Weight = 0;
    }
  }
}

std::optional<ControlLoop::Programming> ControlLoop::ProgrammingDue(
    uint64_t newRoutesHash) {
  const bool changed = !state_.programmed.routesHash ||
                       *state_.programmed.routesHash != newRoutesHash;

  const int64_t t1 = clock_.BootSeconds();
  std::string beside;
  const std::optional<std::string> found = KernelRouteDiffers(&beside);
  if (!found) {
    // A route of the daemon's stands (or nothing is known): any outage is
    // over.
    state_.restoration.outage = false;
    state_.restoration.outageFailed = false;
  }
  const bool restore = found && !RestorationHeld(t1);
  if (found && !restore && !state_.restoration.fighting) {
    writeLog(std::string("another program keeps changing the route to ") +
                 EscapeLogName(state_.wgSubnet) +
                 ": lanefold puts it back at most once every " +
                 std::to_string(minDwell) +
                 " s (stop lanefold to manage the route by hand)",
             LogPriority::kWarning);
    state_.restoration.fighting = true;
  }
  if (!found && state_.restoration.fighting && !RestorationHeld(t1))
    state_.restoration.fighting = false;
  if (!restore) {
    if (!changed) {
      // The picture went back before the dwell passed: the change said
      // held will not come.
      if (state_.said.held) Say("", HeldDroppedLine());
      state_.said.held = false;
      return std::nullopt;
    }
    if (state_.programmed.lastChange &&
        t1 - *state_.programmed.lastChange <= minDwell &&
        !FastWithdrawalDue()) {
      // Once per pending change: when it goes in, the route-change line says
      // so. The retry of a failed programming is not said again: its error
      // line says that the kernel keeps its route.
      const int64_t due = *state_.programmed.lastChange + minDwell + 1;
      if (!state_.said.held && state_.programmed.routesHash) {
        Say("", RouteHeldLine(due - t1));
        state_.said.held = true;
        state_.said.heldUp.clear();
      }
      if (state_.said.held) SayJoinedHeld(t1, due);
      return std::nullopt;
    }
  } else if (!state_.restoration.outage) {
    // Once per outage; the retries that may follow are quiet.
    writeLog(std::string("route to ") + EscapeLogName(state_.wgSubnet) + " " +
                 *found + "; putting it back",
             LogPriority::kWarning);
    if (!beside.empty()) {
      writeLog(std::string("route to ") + EscapeLogName(state_.wgSubnet) +
                   " has routes of another origin in its place: " + beside +
                   "; putting it back takes the place of the first of them",
               LogPriority::kWarning);
    }
    state_.restoration.outage = true;
  }
  // A retry within an outage whose first try failed says nothing until it
  // succeeds; then its route-change line follows the command.
  state_.said.held = false;
  return Programming{restore, restore && state_.restoration.outageFailed};
}

Error ControlLoop::Program(const Programming& due, RouteChange& change) {
  // An IPv4 route is one command of its own, with nothing to read first,
  // unless it goes through a resilient group.
  if (!RouteNexthopBlock(state_.wgSubnet, groups_)) {
    if (due.quiet) {
      change = BuildRouteChange(state_.wgSubnet, state_.wgPrivateIp,
                                state_.choice.routes);
      return RunRouteChange(runner_, change);
    }
    return ApplyEcmpWeights(runner_, state_.wgSubnet, state_.wgPrivateIp,
                            state_.choice.routes);
  }
  // A route through nexthop objects is built against the objects the
  // kernel holds now; when they cannot be read nothing is run, and the
  // route stays.
  NexthopBlockState block;
  Error unread = Error::None();
  if (nexthops_ != nullptr) {
    unread = ReadNexthopBlock(*nexthops_, state_.wgSubnet, state_.choice.routes,
                              block, groups_);
  }
  change = BuildRouteChange(state_.wgSubnet, state_.wgPrivateIp,
                            state_.choice.routes,
                            nexthops_ != nullptr ? &block : nullptr, groups_);
  if (unread.failed()) change.refusal = unread.text();
  for (const NexthopNote& taken : change.notes) {
    if (state_.said.foreignIds.insert(taken.id).second)
      writeLog(taken.text, LogPriority::kWarning);
  }
  // A retry in an outage says its line only once the route is in.
  if (!due.quiet) writeLog(change.message, LogPriority::kNotice);
  return RunRouteChange(runner_, change);
}

void ControlLoop::RecordProgramming(const Error& err, const Programming& due,
                                    const RouteChange& change,
                                    uint64_t newRoutesHash, int64_t t2) {
  state_.programmed.lastAttemptNs = clock_.BootNanoseconds();
  ProgrammingRecord& p = state_.programmed;
  if (err.failed()) {
    if (!due.quiet) {
      writeLog(
          RouteFailureText(err.text(), state_.wgSubnet, state_.wgPrivateIp),
          LogPriority::kErr);
    }
    if (due.restore) state_.restoration.outageFailed = true;
    state_.programmed.routesHash.reset();
    ++p.failed;
  } else {
    if (due.quiet) writeLog(change.message, LogPriority::kNotice);
    if (due.restore) {
      ++p.restored;
      state_.restoration.lastRestore = t2;
    }
    state_.restoration.outage = false;
    state_.restoration.outageFailed = false;
    state_.programmed.routesHash = newRoutesHash;
    ++p.ok;
    p.lastOkWall = clock_.WallSeconds();
    p.weights.clear();
    // The command's next hops are exactly the up records.
    for (const auto& [name, r] : state_.choice.routes) {
      if (r.Up) p.weights.emplace(name, r.Weight);
    }
    TakeReference();
  }
  state_.programmed.lastChange = t2;
}

ProbeHistory ControlLoop::Seen(const std::string& name) const {
  auto it = state_.choice.seen.find(name);
  if (it != state_.choice.seen.end()) return it->second;
  // Every record is probed in the cycle that creates it; a record put in
  // place by other means reads as its counters say.
  ProbeHistory h;
  auto r = state_.choice.routes.find(name);
  if (r != state_.choice.routes.end()) h.failedInRow = r->second.Fail;
  return h;
}

std::optional<int64_t> ControlLoop::SecondsSinceRouteChange() const {
  if (!state_.programmed.lastChange) return std::nullopt;
  return clock_.BootSeconds() - *state_.programmed.lastChange;
}

const std::string* ControlLoop::CurrentMain() const {
  if (!state_.choice.mainRoute) return nullptr;
  auto it = state_.choice.routes.find(*state_.choice.mainRoute);
  if (it == state_.choice.routes.end() || !it->second.Up) return nullptr;
  return &it->first;
}

bool ControlLoop::FastWithdrawalDue() const {
  // Looked up only when the dwell holds a change back.
  if (LookupEnv(kEnvFastWithdraw) != "1") return false;
  // After a failed programming (no hash) the kernel's next hops are unknown:
  // nothing is bypassed until a programming succeeds again.
  if (!state_.programmed.routesHash) return false;
  const auto& hops = state_.programmed.weights;
  return std::any_of(hops.begin(), hops.end(), [this](const auto& hop) {
    auto it = state_.choice.routes.find(hop.first);
    return it == state_.choice.routes.end() || !it->second.Up;
  });
}

bool ControlLoop::ReadKernel(std::vector<KernelRoute>& routes) {
  if (Error err = kernel_->Read(routes); err.failed()) {
    if (!state_.restoration.kernelReadFailing) {
      writeLog(std::string("cannot read the kernel's route to ") +
                   EscapeLogName(state_.wgSubnet) + ": " + err.text(),
               LogPriority::kErr);
      state_.restoration.kernelReadFailing = true;
    }
    return false;
  }
  if (state_.restoration.kernelReadFailing) {
    writeLog(std::string("reading the kernel's route to ") +
             EscapeLogName(state_.wgSubnet) + " works again");
    state_.restoration.kernelReadFailing = false;
  }
  return true;
}

void ControlLoop::TakeReference() {
  state_.programmed.reference.reset();
  if (kernel_ == nullptr) return;
  std::vector<KernelRoute> routes;
  // Unreadable: nothing is known, so nothing is compared until the next
  // programming.
  if (!ReadKernel(routes)) return;
  auto link_index = [this](const std::string& name) {
    return kernel_->LinkIndex(name);
  };
  for (const KernelRoute& r : routes) {
    if (MadeByCommand(r, state_.programmed.weights, link_index)) {
      state_.programmed.reference = r;
      state_.programmed.referenceLost = false;
      return;
    }
  }
  if (state_.programmed.referenceLost) return;
  writeLog(std::string("route to ") + EscapeLogName(state_.wgSubnet) +
               " is not in the kernel as just programmed (" + MovedRouteHint() +
               "); a route lost outside lanefold is not put back until the "
               "next programming",
           LogPriority::kWarning);
  state_.programmed.referenceLost = true;
}

std::string ControlLoop::MovedRouteHint() const {
  const std::string& subnet = state_.wgSubnet;
  if (std::optional<IpPrefix> p = ParseRoutePrefix(subnet);
      p && PrefixText(*p) != subnet) {
    const std::string named = "WIREGUARD_SUBNET '" + EscapeLogName(subnet);
    // What `ip` made of a length it read as octal or hexadecimal: the
    // operator who wrote /016 meant 16 and must be told it became 14.
    const size_t slash = subnet.find('/');
    if (slash != std::string::npos && subnet.size() > slash + 2 &&
        subnet[slash + 1] == '0') {
      return named + "' is read by ip as " + PrefixText(*p) +
             " (a length with a leading 0 is octal, with 0x hexadecimal)";
    }
    return named +
           "' is not written as the kernel writes it: " + PrefixText(*p);
  }
  std::istringstream words(GetEnvOrDefault(kEnvRoutesMtu, kDefaultRoutesMtu));
  std::vector<std::string> mtu{std::istream_iterator<std::string>(words),
                               std::istream_iterator<std::string>()};
  if (!mtu.empty() && mtu.front() == "lock") mtu.erase(mtu.begin());
  if (mtu.size() != 1 ||
      mtu[0].find_first_not_of("0123456789") != std::string::npos) {
    return "WIREGUARD_ROUTES_MTU '" +
           EscapeLogName(GetEnvOrDefault(kEnvRoutesMtu, kDefaultRoutesMtu)) +
           "' holds more than an MTU";
  }
  unsigned char addr[16];
  const std::string& ip = state_.wgPrivateIp;
  if (inet_pton(AF_INET, ip.c_str(), addr) != 1 &&
      inet_pton(AF_INET6, ip.c_str(), addr) != 1) {
    return "WIREGUARD_PRIVATE_IP '" + EscapeLogName(ip) +
           "' is not one address";
  }
  return "another program may have changed it at once";
}

std::optional<std::string> ControlLoop::KernelRouteDiffers(
    std::string* beside) {
  // Before the first success the daemon does not know what the kernel
  // should hold, nor after a success it could not find.
  if (kernel_ == nullptr || !state_.programmed.reference) return std::nullopt;
  std::vector<KernelRoute> routes;
  if (!ReadKernel(routes)) return std::nullopt;
  const KernelRoute& ours = *state_.programmed.reference;
  std::string found;
  std::string others;
  for (const KernelRoute& r : routes) {
    if (SameKernelRoute(r, ours)) return std::nullopt;
  }
  for (const KernelRoute& r : routes) {
    // A route of another origin (a connected route, DHCP's, one added by
    // hand) says so.
    const bool other = r.protocol != ours.protocol;
    if (!found.empty()) found += "; ";
    found += other ? DescribeRoute(r) : DescribeHops(r);
    if (!other) continue;
    if (!others.empty()) others += "; ";
    others += DescribeRoute(r);
  }
  if (beside != nullptr) *beside = others;
  if (found.empty()) return "is missing from the kernel";
  return "was changed outside lanefold, found: " + found;
}

bool ControlLoop::RestorationHeld(int64_t t) const {
  return state_.restoration.lastRestore &&
         t - *state_.restoration.lastRestore <= minDwell;
}

int ControlLoop::KernelEventFd() const {
  return kernel_ == nullptr ? -1 : kernel_->EventFd();
}

bool ControlLoop::KernelEventCallsForCycle() {
  if (kernel_ == nullptr) return false;
  AnnouncementInterest interest;
  // During an outage whatever may make the route possible again is of
  // interest; otherwise the links of the route kept.
  interest.everything = state_.restoration.outage;
  if (state_.programmed.reference) {
    for (const KernelHop& hop : state_.programmed.reference->hops)
      interest.links.push_back(hop.ifindex);
  }
  const Announced a = kernel_->TakeEvents(interest);
  bool tunnel_gone = false;
  for (const std::string& name : a.linksGone) {
    auto it = state_.choice.routes.find(name);
    if (it == state_.choice.routes.end()) continue;
    // As its link check would find it: down at once, out of the picture.
    ProbeReading gone;
    const bool was_up = it->second.Up;
    const ProbeOutcome outcome = ApplyReading(it->second, gone);
    SteadyDown(name, was_up);
    NoteProbe(name, outcome, gone, it->second.Up != was_up);
    SayUpDown(name, was_up, outcome);
    state_.choice.vanished[name] = clock_.BootNanoseconds();
    tunnel_gone = true;
  }
  if (!a.check && !tunnel_gone) return false;
  // The decision stage, which puts the route back, runs only with a tunnel
  // up; a held restoration waits for the cycle past the dwell, and retries
  // come no closer than the floor. While the latest listing is empty nothing
  // is chosen or programmed, whichever prober runs: the records are those
  // of tunnels no longer listed (their configurations may have been taken
  // away on purpose, the route with them), so the route is not put back
  // from them; the first round that lists tunnels again does.
  if (state_.choice.listedNone || !AnyUp(state_.choice.routes) ||
      RestorationHeld(clock_.BootSeconds()))
    return false;
  if (state_.restoration.outageFailed &&
      clock_.BootNanoseconds() - state_.programmed.lastAttemptNs <
          kRetryFloorNs)
    return false;
  return KernelRouteDiffers().has_value();
}

bool ControlLoop::StaleProbe(const std::string& ifc, int64_t started) const {
  auto it = state_.choice.vanished.find(ifc);
  return it != state_.choice.vanished.end() && started <= it->second;
}

bool ControlLoop::PendingChange() const {
  // The decision stage has brought the weights up to date; a change is
  // pending when that picture is not the one last programmed.
  return AnyUp(state_.choice.routes) &&
         (!state_.programmed.routesHash ||
          *state_.programmed.routesHash != RoutesHash(state_.choice.routes));
}

}  // namespace lanefold
