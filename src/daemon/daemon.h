// Process control: the start-up checks, the worker, signals and the clean
// stop.
//
// The main thread first blocks the handled signals (SIGINT, SIGTERM, SIGQUIT,
// SIGHUP, SIGUSR1), so that none of them can take its default action and
// every thread started later inherits the mask; it then undoes inherited
// process state that would break the daemon (closed descriptors 0-2,
// SIGCHLD ignored). It answers --version and --help (daemon/args.h), checks
// the two required variables and the settings (host/settings_check.h),
// writes the start line, starts one worker
// that runs the start-up pass and then the control loop, and waits in one
// poll() on a signalfd and on the worker's completion event. A signal is
// taken synchronously there. SIGINT, SIGTERM and SIGQUIT stop: the token is
// cancelled first (no cycle starts after that), then the stop is reported
// and logged, and the main thread waits for the worker. Nothing runs in a
// signal handler. Further signals during the stop stay pending and are
// absorbed. SIGUSR1 asks the worker for a one-line state report and SIGHUP
// is logged and ignored (there is nothing to reload); neither ends the
// process. On the way out the log gets a bounded time to be written.
//
// Under systemd (NOTIFY_SOCKET) the daemon reports readiness once the
// control loop is entered, a watchdog keep-alive every cycle, and the stop;
// readiness is never reported after the stop.
#ifndef LANEFOLD_DAEMON_DAEMON_H_
#define LANEFOLD_DAEMON_DAEMON_H_

namespace lanefold {

// The process entry; returns the exit status. `argv` holds `argc` entries,
// the program name first: --version and --help are answered and nothing
// else starts; any other argument exits with kExitUsage (daemon/args.h).
int DaemonMain(int argc, const char* const* argv);

}  // namespace lanefold

#endif  // LANEFOLD_DAEMON_DAEMON_H_
