#include "daemon/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "base/stream.h"
#include "daemon/args.h"
#include "daemon/loop_driver.h"
#include "daemon/stop.h"
#include "host/control_socket.h"
#include "host/env.h"
#include "host/hash_policy.h"
#include "host/icmp.h"
#include "host/ip_address.h"
#include "host/kernel_route.h"
#include "host/local_address.h"
#include "host/nexthop.h"
#include "host/rtnl_link.h"
#include "host/settings_check.h"
#include "host/shell_cmd.h"
#include "route/health_check.h"
#include "route/loop.h"
#include "route/native_prober.h"
#include "route/shell_prober.h"
#include "tunnel/conf_check.h"
#include "tunnel/wg.h"
#include "tunnel/wg_read.h"

namespace lanefold {
namespace {

constexpr const char* requiredVar[] = {kEnvSubnet, kEnvPrivateIp};

// How long the exit waits for the log to be written out: ample for an output
// that flows, and a bound on the stop when it is stalled.
constexpr std::chrono::seconds kExitFlush(2);

// Blocks the signals the main thread takes through its signalfd, in the
// calling thread and so in every thread started later. Returns 0 or an
// error number.
int BlockHandledSignals(sigset_t* handled) {
  sigemptyset(handled);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1})
    sigaddset(handled, signo);
  return pthread_sigmask(SIG_BLOCK, handled, nullptr);
}

// Undoes what a launcher may hand over that would break the daemon.
void ResetInheritedState() {
  // A closed 0, 1 or 2 would be reused by the next descriptor opened (the
  // signalfd, the completion event, a pipe) and log lines would go there.
  // Each lower descriptor is open by the time one is tested, so open()
  // returns exactly the one that is missing.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
  // A closed standard output must fail the write, not kill the daemon; this
  // holds for the very first line too.
  signal(SIGPIPE, SIG_IGN);
  // Inherited as "ignore", SIGCHLD would have the kernel reap every command
  // before its status is read: every command would fail.
  signal(SIGCHLD, SIG_DFL);
}

// Blocks until the worker is done, retrying interrupted polls.
void WaitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// The worker's body: the start-up pass, the control loop until the token
// is cancelled, "Running DONE". The real host is wired in here and nowhere
// else: the shell runner, the system clock, the tunnel directory, the
// kernel's route and, for native probes, the link reader and the pinger;
// here too the prober is picked.
void run(CancelToken& ctx, EventLoop& events, StateRequest& state,
         Notifier* notifier, ControlSocket* control) {
  CommandRunner& runner = *ShellRunner();
  Clock& clock = events.clock();
  // First of all: a file left saying healthy by an earlier run must not
  // keep the virtual address here while no tunnel has been probed.
  std::optional<TrackFile> track;
  if (std::optional<std::string> path = LookupEnv(kEnvTrackFile);
      path && !path->empty()) {
    track.emplace(std::move(*path));
    track->Fail("starting, no tunnel probed yet");
  }
  TrackFile* t = track ? &*track : nullptr;
  // Before the pass: a tunnel file that lets wg-quick route the subnet
  // itself is the first thing that keeps a second tunnel from coming up.
  if (const std::optional<IpPrefix> subnet =
          ParseRoutePrefix(LookupEnv(kEnvSubnet).value_or(""))) {
    for (const std::string& tableWarning :
         TableOffWarnings(GetEnvOrDefault(kEnvEtcDir, kDefaultEtcDir),
                          ListWgInterfaces(), *subnet))
      writeLog(tableWarning, LogPriority::kWarning);
  }
  // The pass logs each failure itself, and a tunnel that failed to load is
  // probed like any other: the daemon starts whatever the result.
  (void)initInterfaces(runner, ListWgInterfaces);
  // Without the watch the daemon still keeps the route as it always did;
  // it only no longer sees a loss it did not cause. After a stop no cycle
  // runs that would use it.
  // Refused values have ended the start: what is read here is valid.
  const RouteGroupSettings groups =
      ReadRouteGroupSettings(LookupEnv).value_or(RouteGroupSettings());
  if (groups.resilient) {
    // Said once: the operator who wants flows kept on their tunnels wants
    // them spread over the tunnels flow by flow too.
    const std::optional<IpPrefix> subnet =
        ParseRoutePrefix(LookupEnv(kEnvSubnet).value_or(""));
    if (const std::optional<std::string> note =
            subnet ? ReadAddressOnlyHashNote(subnet->addr.v6) : std::nullopt)
      writeLog(*note, LogPriority::kWarning);
  }
  std::unique_ptr<KernelRoutes> kernel;
  if (!ctx.Cancelled() && LookupEnv(kEnvRouteWatch) != "0") {
    const std::string subnet = LookupEnv(kEnvSubnet).value_or("");
    Error err;
    kernel = OpenKernelRoutes(subnet, &err, groups.resilient);
    if (err.failed()) {
      // The error may quote the subnet, which may hold any byte.
      writeLog(std::string("cannot watch the kernel's route to ") +
                   EscapeLogName(subnet) + ": " + EscapeLogName(err.text()) +
                   "; a route lost outside lanefold is not put back",
               LogPriority::kWarning);
    }
  }
  // After a stop the notifier sends no READY; the check spares the attempt.
  if (notifier != nullptr && !ctx.Cancelled()) notifier->Ready();
  ControlLoop loop(runner, clock, ListWgInterfaces, kernel.get());
  // An IPv6 route's command, and with resilient groups an IPv4 one's, is
  // built against the nexthop objects the kernel holds; a socket is opened
  // for each read.
  const std::unique_ptr<NexthopReader> nexthops = NewNexthopReader();
  loop.SetNexthopReader(nexthops.get());
  loop.SetRouteGroups(groups);
  // An empty value counts as unset: no file can be named so.
  std::optional<LoopMetrics> metrics;
  if (std::optional<std::string> path = LookupEnv(kEnvMetricsFile);
      path && !path->empty()) {
    metrics.emplace(clock, std::move(*path));
  }
  LoopMetrics* m = metrics ? &*metrics : nullptr;
  // Either prober refuses to ping an address of this host: its own answer
  // would pass for the peer's.
  RtnlLocalAddresses local(clock);
  if (NativeProbesWanted()) {
    writeLog(
        "native probes: link check over rtnetlink, WireGuard read in "
        "process, ICMP echo through each tunnel on its own cadence");
    RtnlLinkReader links;
    IcmpPinger pinger;
    // Each tunnel's WireGuard is read on this thread, its answer with the
    // loop's other descriptors; the shell runner, on a thread of the
    // tunnel's own, only for a tunnel that neither way answers.
    HostWireGuardReader wg(runner);
    // Checked at start: empty or an address.
    std::optional<IpAddress> target;
    if (std::optional<std::string> t = LookupEnv(kEnvProbeTarget); t)
      target = ParseIpAddress(*t);
    // Refused values have ended the start: what is read here is in bounds.
    if (const std::optional<CadenceSettings> c =
            ReadCadenceSettings(LookupEnv)) {
      loop.SetCadence(MakeCadence(c->intervalMs, c->downAfter));
    }
    LoopProbes probes(events, wg, links, pinger, clock, target, loop.cadence(),
                      &local);
    NativeProber native(loop, clock, probes, target);
    loopWithContext(ctx, events, loop, native, notifier, m, &state, control, t);
    // The loop is not run again: the probes under way end here, unread,
    // and the reader's command threads are waited for (each command is
    // bounded in time).
  } else {
    ShellProber shell(loop, runner, clock, &local);
    loopWithContext(ctx, events, loop, shell, notifier, m, &state, control, t);
  }
  // The loops end only on a stop.
  if (m != nullptr) m->Stopped();
  // Nobody keeps the route once the daemon is gone: the pair's other
  // gateway is to take the traffic.
  if (t != nullptr) t->Fail("lanefold stopped");
  writeLog("Running DONE");
}

int Serve(const sigset_t& handled) {
  // Every missing variable is named, the first first, so that one edit of
  // the environment fixes them all.
  std::vector<std::string> missing;
  for (const char* name : requiredVar) {
    if (LookupEnv(name)) continue;
    writeLog(std::string("Mising environment variable '") + name + "'",
             LogPriority::kErr);
    missing.emplace_back(name);
  }
  if (!missing.empty()) {
    writeLog(MissingVariableHint(missing), LogPriority::kErr);
    return 1;
  }
  // Every problem is said, warnings and refusals alike, before a refusal
  // ends the start: one restart fixes them all.
  std::vector<SettingProblem> problems = CheckSettings(LookupEnv);
  for (SettingProblem& p : CheckVariableNames(EnvNames()))
    problems.push_back(std::move(p));
  bool refused = false;
  for (const SettingProblem& p : problems) {
    writeLog(p.message, p.refuse ? LogPriority::kErr : LogPriority::kWarning);
    refused |= p.refuse;
  }
  if (refused) return kExitSettings;

  // Opt-in; an empty value counts as unset. What stands at the path is
  // checked here, so that a path the daemon may not take ends the start,
  // before the start line: that line says the daemon starts.
  std::unique_ptr<ControlSocket> control;
  if (std::optional<std::string> path = LookupEnv(kEnvControlSocket);
      path && !path->empty()) {
    Error err;
    control = ControlSocket::Open(*path, &err);
    if (!control) {
      writeLog(EscapeLogName(err.text()), LogPriority::kErr);
      return kExitSettings;
    }
  }
  writeLog(StartLine(LookupEnv));

  // Read before any thread exists: it also takes the variables out of the
  // environment that commands inherit.
  Notifier notifier = Notifier::FromEnvironment();

  ScopedFd sfd(signalfd(-1, &handled, SFD_CLOEXEC));
  if (!sfd.valid()) {
    writeLog(std::string("cannot subscribe to signals: ") + strerror(errno),
             LogPriority::kErr);
    return 1;
  }

  CancelToken ctx;
  // Made here, used by the worker: the state request posts to it from this
  // thread.
  EventLoop events(*SystemClock());
  StateRequest state(events);
  CompletionEvent runDone;
  if (Error err = runDone.Open(); err.failed()) {
    writeLog(err.text(), LogPriority::kErr);
    return 1;
  }
  std::thread worker;
  try {
    worker =
        std::thread([&ctx, &events, &state, &runDone, &notifier, &control] {
          run(ctx, events, state, &notifier, control.get());
          runDone.Signal();
        });
  } catch (const std::system_error& e) {
    writeLog(std::string("cannot start the worker: ") + e.what(),
             LogPriority::kErr);
    return 1;
  }

  int status = 0;
  struct pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {runDone.fd(), POLLIN, 0}};
  while (true) {
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Without a working poll the daemon cannot take signals: stop, and
      // exit with a failure so a service manager starts it again.
      writeLog(std::string("poll: ") + strerror(errno), LogPriority::kErr);
      stop(ctx, &notifier);
      status = 1;
      break;
    }
    if (fds[1].revents != 0) break;  // The worker ended by itself.
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info;
      ssize_t n = read(sfd.get(), &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      const int signo = static_cast<int>(info.ssi_signo);
      if (signo == SIGUSR1) {
        state.Ask();
        continue;
      }
      if (signo == SIGHUP) {
        // There is nothing to reload: the environment is all the
        // configuration, and a running process's cannot change; what is
        // read once at start would need a restart anyway. A lost terminal
        // or an operator's reload habit must not stop route keeping.
        writeLog("Received hangup: nothing to reload");
        continue;
      }
      writeLog("Received " + SignalText(signo));
      stop(ctx, &notifier);
      WaitReadable(runDone.fd());
      break;
    }
  }
  worker.join();
  // Signals that arrive from here on stay blocked and pending: absorbed.
  sfd.Reset();
  return status;
}

}  // namespace

int DaemonMain(int argc, const char* const* argv) {
  // First of all: a handled signal that came before the mask would take its
  // default action and kill the process.
  sigset_t handled;
  const int mask_rc = BlockHandledSignals(&handled);
  ResetInheritedState();
  // Before any thread allocates: every thread (the worker, the log writer,
  // a tunnel's wg show thread) shares the main arena. Each allocates little,
  // and an arena of its own would cost each of them tens of kB (the worker's
  // about 140 kB) at no gain worth measuring.
  mallopt(M_ARENA_MAX, 1);
  // Before any setting is read, command run or socket opened: an argument
  // never starts the daemon.
  if (ArgsOutcome args = ParseArguments(argc, argv); !args.run) {
    WriteAll(STDOUT_FILENO, args.out);
    WriteAll(STDERR_FILENO, args.err);
    return args.status;
  }
  int status = 1;
  if (mask_rc != 0) {
    writeLog(std::string("cannot block signals: ") + strerror(mask_rc),
             LogPriority::kErr);
  } else {
    status = Serve(handled);
  }
  FlushLog(kExitFlush);
  return status;
}

}  // namespace lanefold
