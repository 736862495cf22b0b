// The control loop's keeper of the route: it takes the tunnels a prober
// lists, forgets those that have gone, updates each tunnel's health from its
// probes' readings with hysteresis (down on a failed ping or a missing probe
// address, up on the third success in a row), and, when at least one tunnel
// is up, runs the decision stage: choose the main tunnel (lowest round-trip
// time, but keep the current one unless it is down or clearly slower),
// weight the tunnels 256/64/0, and program the route when the weighted
// picture has changed and more than minDwell seconds have passed since the
// last attempt.
//
// After a failed programming the kernel's route is unknown, so the next
// decision stage past the dwell programs the current picture whatever it is
// (while the kernel holds no route of the daemon's, the next cycle does:
// see below).
// The dwell is counted on the boot clock, so setting the wall clock never
// holds failover back.
//
// Fast withdrawal (LANEFOLD_FAST_WITHDRAW=1, anything else leaves it off):
// when a tunnel that is a next hop of the route last programmed
// successfully is down or gone, the pending picture is programmed in that
// cycle whatever the dwell, and that programming starts a new dwell. The
// return of a tunnel and a switch of the main tunnel alone still wait; one
// that is pending goes in with a withdrawal, since the whole current
// picture is programmed. After a failed programming the next hops are
// unknown and nothing is bypassed until a programming succeeds again.
//
// The kernel's route (with a KernelRoutes reader): the route is the one
// thing the daemon keeps. Right after each successful programming the
// kernel's routes are read and the one the command made is kept as the
// reference, as the kernel holds it (devices by their canonical names,
// weights, protocol, preferred source, MTU): what the kernel made of the
// command, never a prediction of it. When the route just programmed cannot
// be found, the log says once which setting likely put it elsewhere, and
// nothing is put back until the next programming finds it.
//
// After every decision stage, and whenever an announcement can concern the
// route (see host/kernel_route.h; the links watched are the reference's
// next hops), the routes of the subnet's slot are read: the daemon's route
// holds while any one of them is the reference. Others may stand beside it
// (a connected route of an address inside the subnet) and are left alone.
// When none is the reference (deleted by hand, dropped with a vanished
// device or a removed source address, replaced by another program), the
// current picture is programmed at once whatever the dwell, after a warning
// that names what was found; when routes of another origin stand in the
// slot, a second warning names them, since `ip route replace` may take the
// place of the first of them. The route still goes back: a subnet left to a
// connected route of another interface would send its traffic past the
// tunnels. An announcement ends the wait, so that the cycle that puts the
// route back probes first.
//
// While the kernel holds no route of the daemon's, a failed restoration is
// tried again at every cycle and at every announcement (every link and new
// address is then of interest), with the picture of the moment, at most
// once per kRetryFloorNs; the warning and the error are logged once per
// such outage, and a retry writes the route-change line only once it
// succeeds. A tunnel whose interface the kernel announces deleted is down
// at once, as its link check would find it, and leaves the picture. While a
// route of the daemon's stands, the retry rule above holds.
//
// No fight: a loss within the dwell after a successful restoration waits
// for the dwell, and the log says once per fight that another program keeps
// changing the route; the fight ends once the route has stayed in place for
// a dwell after the last restoration. Before the first successful
// programming nothing is compared.
//
// Every change is said as it happens, one line each (route/change_lines.h):
// a tunnel appearing in or leaving the listing, going down or up, the main
// tunnel changing and why, a change held by the dwell (once per pending
// change), a failure that joins it, the held change dropped when the
// picture went back, every tunnel down (naming the route kept), a listed
// tunnel not up kNotUpAfterNs after it appeared; each tunnel within a
// budget of lines on the boot clock. The route-change line and the other
// lines keep their texts and their order.
//
// The keeper does not probe: a prober (route/prober.h; the shell's serial
// cycle in shell_prober.h, the native cadence in native_prober.h) lists the
// tunnels through it and hands it every probe's reading; when the decision
// stage runs is the keeper's rule, the same for both (see RoundEnded).
//
// The loop's faces live beside it, as free functions that read it through
// its const accessors and change nothing: the state line in state_line.h,
// the metrics figures and their writer in loop_metrics.h; the driver that
// runs the prober until the process stops is in daemon/loop_driver.h.
//
// Thread rules: a ControlLoop, its table and its state belong to the
// worker, which runs it. What crosses threads is outside it: the
// CancelToken and the event loop the driver waits on (with native probes,
// a reading read by `wg show` on a tunnel's own thread is posted to it).
#ifndef LANEFOLD_ROUTE_LOOP_H_
#define LANEFOLD_ROUTE_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/kernel_route.h"
#include "host/nexthop.h"
#include "host/shell_cmd.h"
#include "route/change_lines.h"
#include "route/route_table.h"
#include "route/routes.h"
#include "tunnel/cadence.h"
#include "tunnel/health.h"
#include "tunnel/policy.h"
#include "tunnel/wg.h"

namespace lanefold {

// The programming record: what route programming did since start and what
// it left in the kernel. The metrics show the counts; `weights` also
// decides fast withdrawal, `routesHash` and `lastChange` whether and when
// the picture is programmed again.
struct ProgrammingRecord {
  uint64_t ok = 0;
  uint64_t failed = 0;
  // Unix second of the last success; empty before the first.
  std::optional<int64_t> lastOkWall;
  // Next hops of the route last programmed successfully: interface name to
  // weight. A failed attempt leaves the kernel's route, and so this, as it
  // was.
  std::map<std::string, int64_t> weights;
  // Successful programmings that put back a route changed or lost outside
  // the daemon; a failed attempt counts in `failed` alone.
  uint64_t restored = 0;
  // Hash of the table last handed to route programming; empty when that
  // programming failed and the kernel's route is unknown.
  std::optional<uint64_t> routesHash;
  // Boot-clock second of the last programming attempt; empty before the
  // first one.
  std::optional<int64_t> lastChange;
  // Boot-clock nanosecond of the last programming attempt.
  int64_t lastAttemptNs = 0;
  // The daemon's route as the kernel made it of the last successful
  // programming; empty before it, and when it could not be found.
  std::optional<KernelRoute> reference;
  // The last successful programming could not be found in the kernel (and
  // that was logged once).
  bool referenceLost = false;
};

// What the probes of one tunnel saw, beside its health record.
struct ProbeHistory {
  ProbeOutcome latest = ProbeOutcome::kAnswered;
  // Probes in a row that did not get an answer, whatever failed: the link,
  // the probe address or the pings. The record's Fail keeps its own rule (a
  // down link or a missing address sets it to 1), so it cannot tell an
  // operator how long a link has been down.
  int64_t failedInRow = 0;
  // The address the latest probe that had one pinged, for the log.
  std::string target;
  // The address the latest probe pinged, empty when it had none: what the
  // status shows.
  std::string address;
  // Why the latest probe could not read the tunnel's WireGuard, when it
  // could not (ProbeOutcome::kUnreadable), as the reason says it.
  std::string unreadable;
  // Why the latest probe refused the address to ping, when it did
  // (ProbeOutcome::kRefusedAddress), as the reason says it.
  std::string refused;
  // Boot-clock nanosecond at which Up last changed, or the tunnel was first
  // probed; empty for a record put in place by other means.
  std::optional<int64_t> sinceNs;
};

// Whether `kernel` is what a successful `ip route replace` with next hops
// `weights` (interface name to weight) makes: a unicast route of protocol
// static whose next hops are those devices (by name, or by index through
// `link_index` for a name the kernel knows as an alternative one) with
// those weights (a lone next hop shows none).
bool MadeByCommand(const KernelRoute& kernel,
                   const std::map<std::string, int64_t>& weights,
                   const std::function<int(const std::string&)>& link_index);

// Whether two routes of the slot are the same: type, protocol, preferred
// source, MTU, and the same next hops (device, gateway, weight) counted
// with their repeats, in any order.
bool SameKernelRoute(const KernelRoute& a, const KernelRoute& b);

// Announcement-driven retries during an outage come at most this often.
inline constexpr int64_t kRetryFloorNs = 100'000'000;

// The choice: what the probes say of every tunnel, and the main tunnel
// chosen from it.
struct Choice {
  RouteTable routes;
  // Interface name of the main tunnel; always a key of `routes` when set.
  std::optional<std::string> mainRoute;
  // What the probes of every tunnel in `routes` saw, pruned with it.
  std::map<std::string, ProbeHistory> seen;
  // How long the latest probe of each tunnel took, in nanoseconds; only
  // native probes are timed. Pruned with `routes`.
  std::map<std::string, int64_t> probeNanos;
  // Boot-clock nanosecond at which the kernel announced the interface of a
  // tunnel deleted; a probe begun before it reads a stale interface. Pruned
  // with `routes`.
  std::map<std::string, int64_t> vanished;
  // With the cadence on: each tunnel's damping, smoothed round trip and
  // loss. Pruned with `routes`.
  std::map<std::string, Steadiness> steady;
  // With the cadence on: the damping of tunnels that left the listing, with
  // the boot nanosecond they left. Leaving counts as a down, so a
  // configuration taken away and put back serves its hold-back like any
  // other return; kept until the downs counted would have decayed
  // (FlapDamping::DecayNs), and taken back by the tunnel's next probe.
  struct Parked {
    FlapDamping damping;
    int64_t since = 0;
  };
  std::map<std::string, Parked> parked;
  // The latest discovery listed no tunnel (and that was logged when the
  // listing turned empty).
  bool listedNone = false;
  // What was said about the latest empty listing: why no tunnel was found.
  std::string noTunnelText;
};

// Restoration and fight: what the daemon knows of a route lost or changed
// outside it, and what it has said about that.
struct Restoration {
  // Boot-clock second of the last restoration; empty before the first.
  std::optional<int64_t> lastRestore;
  // A restoration has been held back by the dwell, and the fight with
  // another program was logged; ends once the route has stayed in place for
  // a dwell after the last restoration.
  bool fighting = false;
  // Reading the kernel's route fails (and that was logged once).
  bool kernelReadFailing = false;
  // The kernel holds no route of the daemon's and a restoration was tried;
  // its warnings were logged. Ends when the route is seen again.
  bool outage = false;
  // A restoration failed in this outage (its error was logged).
  bool outageFailed = false;
};

// What the log has said of the changes (route/change_lines.h), so that each
// is said once, when it happens, within each tunnel's budget of lines.
struct Sayings {
  // The tunnels of the latest listing that listed any.
  std::set<std::string> listed;
  // The main tunnel left the directory; until the next one is chosen.
  std::optional<std::string> goneMain;
  // The change pending now was said held by the dwell.
  bool held = false;
  // While it is: the tunnels that were up when it was last looked at, so
  // that a failure joining it is said once.
  std::set<std::string> heldUp;
  // Boot-clock nanosecond at which each listed tunnel that has not been up
  // since appeared; a tunnel leaves it once up, gone, or said not up.
  std::map<std::string, int64_t> notUpSince;
  LineBudget budget;
  // The nexthop ids said to hold another program's object.
  std::set<uint32_t> foreignIds;
};

// The loop's state in its three parts, kept in one place so tests can look
// at it between cycles; beside them what the log has said of the changes.
struct LoopState {
  // The settings the route is programmed with, read once at start.
  std::string wgSubnet;
  std::string wgPrivateIp;
  Choice choice;
  ProgrammingRecord programmed;
  Restoration restoration;
  Sayings said;
};

class ControlLoop {
 public:
  // Reads WIREGUARD_SUBNET and WIREGUARD_PRIVATE_IP once. Without `kernel`
  // the kernel's route is never looked at.
  ControlLoop(CommandRunner& runner, Clock& clock, InterfaceLister lister,
              KernelRoutes* kernel = nullptr);

  // The native probes' cadence (tunnel/cadence.h); the default until set.
  // With it on, a tunnel that went down recently serves its hold-back before
  // it comes up, and the main tunnel is chosen by the smoothed round trips.
  void SetCadence(const Cadence& cadence) { cadence_ = cadence; }
  const Cadence& cadence() const { return cadence_; }

  // Where an IPv6 route's command learns what the kernel holds in the
  // subnet's block of nexthop ids; without one, the block is taken as empty.
  void SetNexthopReader(NexthopReader* nexthops) { nexthops_ = nexthops; }

  // How the route's next hops are grouped (routes.h); a multipath route
  // until set. With resilient groups an IPv4 route goes through nexthop
  // objects too, read through the nexthop reader.
  void SetRouteGroups(const RouteGroupSettings& groups) { groups_ = groups; }

  // The decision stage alone, on the table as it stands: main tunnel,
  // weights, and route programming when due. Runs only with a tunnel up.
  void DecisionStage();

  // What the probers hand over. Discover lists the tunnels into `ifcs` and
  // takes the listing (TakeListing); false for an empty one. TakeListing
  // says what discovery found (logging a change between none and some) and
  // prunes the records of tunnels no longer listed, once for every prober;
  // it returns false for an empty listing, which leaves everything as it
  // is. ApplyProbe updates the record of `ifc` (created when missing) with
  // one probe's reading, and how long the probe took when it was timed, and
  // returns whether its Up changed. DecideIfAnyUp runs the decision stage
  // when at least one tunnel is up.
  bool Discover(std::vector<std::string>& ifcs);
  bool TakeListing(const std::vector<std::string>& ifcs);
  bool ApplyProbe(const std::string& ifc, const ProbeReading& p,
                  std::optional<int64_t> probe_nanos = std::nullopt);
  void DecideIfAnyUp();

  // When the decision stage runs, whatever probes the tunnels, is decided
  // here and nowhere else:
  // - at the end of every round (a shell cycle, a native tick): RoundEnded;
  // - when readings come one tunnel at a time (native probes), after a batch
  //   of them in which a tunnel went down, while the latest discovery listed
  //   tunnels: ReadingsApplied. A tunnel that came up waits for the round,
  //   at most a second: tunnels that come up together (all of them, after a
  //   start) then go into one route, where taking each at once would program
  //   the first alone and hold the others back for the whole dwell;
  // - on the kernel's announcements, when the route must be put back
  //   (KernelEventCallsForCycle): with readings that come one tunnel at a
  //   time every tunnel's latest result is at hand, and the route goes back
  //   at once; with readings that come a round at a time, Announcements
  //   returns true: a round is to start at once, so that the route goes back
  //   after fresh probes.
  enum class Readings { kPerRound, kPerTunnel };
  void RoundEnded();
  void ReadingsApplied(bool tunnel_went_down);
  bool Announcements(Readings readings);

  // The main tunnel while it is up; nothing while there is none or it is
  // down. The state line and the metrics both say this one.
  const std::string* CurrentMain() const;

  // Whether the picture of the last decision stage differs from the route
  // last programmed (held back by the dwell, or to be retried after a
  // failure). False while no tunnel is up: nothing would be programmed.
  bool PendingChange() const;

  // Boot-clock seconds since the last programming attempt; nothing before
  // the first.
  std::optional<int64_t> SecondsSinceRouteChange() const;

  // What the probes of the tunnel `name` saw.
  ProbeHistory Seen(const std::string& name) const;

  // With the cadence on, what it keeps of the tunnel `name` as the faces
  // say it, at the clock's time; nothing when off or not yet probed.
  std::optional<CadenceFigures> SteadyFigures(const std::string& name) const;

  // Why the tunnel `name` is what it is, as the faces say it: its reason
  // (TunnelReason, with `no_address_hint`), or with the cadence on "held back
  // (<ms> ms)" while its good probes are in but its hold-back is not served.
  std::string ReasonText(const std::string& name,
                         std::string_view no_address_hint = {}) const;

  // The round trip the main tunnel is chosen by: the smoothed one with the
  // cadence on, once there is one, else the latest probe's.
  int64_t RankingRtt(const RouteInferface& r) const;

  // The descriptor of the kernel's announcements; -1 without a reader.
  int KernelEventFd() const;

  // The kernel reader the loop was made with (null without one), for the
  // faces that must say what the kernel holds right now.
  KernelRoutes* kernel_routes() const { return kernel_; }

  // Takes the kernel's announcements; whether the route must be put back
  // now, so that the wait should end and the next cycle start at once. A
  // tunnel whose interface was announced deleted is marked down here.
  bool KernelEventCallsForCycle();

  // Whether a probe of `ifc` begun at boot nanosecond `started` began
  // before its interface was announced deleted: its reading is stale.
  bool StaleProbe(const std::string& ifc, int64_t started) const;

  const LoopState& state() const { return state_; }

  // Tests and benchmarks only: puts a table in place without cycles.
  LoopState& TEST_mutable_state() { return state_; }

 private:
  // The decision stage's steps, in this order. ChooseMain: of the up
  // tunnels that answered their latest probe, the one with the lowest round
  // trip (mainRouteCandidate), unless the current main tunnel is up and not
  // clearly slower; null while no tunnel is up, and while none answered and
  // the main is down or none. Weigh:
  // `main` mainRouteWeight, every other up record secondaryRoutesWeight, the
  // rest 0. ProgrammingDue: whether the picture hashed `newRoutesHash` is to
  // be programmed now (changed and past the dwell, or past it by fast
  // withdrawal, or a route to put back), saying the fight and the outage
  // once. Program: the command (an IPv4 route by ApplyEcmpWeights, an IPv6
  // one, and an IPv4 one in a resilient group, built against the nexthop
  // objects the kernel holds; a quiet retry in an outage builds and runs it
  // without its line). RecordProgramming: the
  // outcome in the programming record, the hash, the dwell's start and the
  // reference.
  struct Programming {
    bool restore = false;  // puts back a route lost outside the daemon
    bool quiet = false;    // a retry in an outage whose first try failed
  };
  RouteInferface* ChooseMain();
  void Weigh(const std::string& main);
  std::optional<Programming> ProgrammingDue(uint64_t newRoutesHash);
  Error Program(const Programming& due, RouteChange& change);
  void RecordProgramming(const Error& err, const Programming& due,
                         const RouteChange& change, uint64_t newRoutesHash,
                         int64_t t2);

  RouteInferface& Record(const std::string& ifc);
  // With the cadence on, after a probe of `ifc`: its loss, smoothed round
  // trip and damping, which may hold back a tunnel that would come up.
  void KeepSteady(const std::string& ifc, RouteInferface& r, bool was_up,
                  bool answered);
  // With the cadence on, a tunnel that goes down without a probe of its
  // own (its interface announced deleted, or its listing gone): as a failed
  // probe would, a down from up counts towards its hold-back, and its
  // smoothed round trip, which described the path it had, is forgotten.
  // Returns its Steadiness; null when off or not yet probed.
  Steadiness* SteadyDown(const std::string& ifc, bool was_up);
  // With the cadence on, what it keeps of `name`; null when off or not yet
  // probed.
  const Steadiness* Steady(const std::string& name) const;
  // The lines of the changes, said as they happen (route/change_lines.h):
  // Say writes `line` within the budget of `key` (a tunnel's name; empty for
  // the route's held changes), after the count of the lines it left out.
  // SayUpDown says a tunnel going up or down since `was_up`, and every
  // tunnel down when it was the last one up; SayListing the tunnels that
  // appeared in or left the listing `ifcs`; SayMain why `next` is the main
  // tunnel now.
  void Say(const std::string& key, const ChangeLine& line);
  void SayUpDown(const std::string& ifc, bool was_up, ProbeOutcome outcome);
  void SayAllDown(const std::string& key);
  void SayListing(const std::vector<std::string>& ifcs);
  void SayMain(const RouteInferface& next);
  // Says `ifc` not up once kNotUpAfterNs have passed since it appeared
  // without its coming up.
  void SayNotUp(const std::string& ifc);
  // While a change is held: says each tunnel up when last looked that is
  // down now, as joining it, due at boot second `due`.
  void SayJoinedHeld(int64_t now, int64_t due);
  // Keeps what a tunnel's latest probe saw beside its record: its outcome,
  // the count of failures in a row, the address pinged (from `p`), why its
  // WireGuard was not readable or its address refused, and when Up last
  // changed (`up_changed`: by this probe).
  void NoteProbe(const std::string& ifc, ProbeOutcome outcome,
                 const ProbeReading& p, bool up_changed);
  // Whether fast withdrawal is on and a next hop of the route last
  // programmed is now down or no longer in the table.
  bool FastWithdrawalDue() const;
  // What the kernel holds when no route of the slot is the reference, as
  // the warning says it ("is missing from the kernel", or "was changed
  // outside lanefold, found: <next hops>"), with the routes of another
  // origin in `beside`; nothing when the reference holds or nothing is
  // known.
  std::optional<std::string> KernelRouteDiffers(std::string* beside = nullptr);
  // Reads the slot, logging a failure once and the recovery; false on a
  // failure.
  bool ReadKernel(std::vector<KernelRoute>& routes);
  // After a successful programming: keeps the route the kernel made of it
  // as the reference, or says once that it cannot be found.
  void TakeReference();
  // The setting that most likely put the route just programmed elsewhere.
  std::string MovedRouteHint() const;
  // Whether a restoration at boot second `t` would come within the dwell
  // after the last one.
  bool RestorationHeld(int64_t t) const;

  CommandRunner& runner_;
  Clock& clock_;
  InterfaceLister lister_;
  KernelRoutes* kernel_;
  NexthopReader* nexthops_ = nullptr;
  RouteGroupSettings groups_;
  Cadence cadence_;
  LoopState state_;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_LOOP_H_
