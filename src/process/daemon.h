// Process control: the start-up checks, the worker, signals and the clean
// stop.
//
// The main thread checks the two required variables, blocks SIGINT and
// SIGTERM (before any other thread exists, so every thread inherits the
// mask), starts one worker that runs the start-up pass and then the control
// loop, and then waits in one poll() on a signalfd and on the worker's
// completion event. A signal is taken synchronously there: it is logged, the
// token is cancelled and the main thread waits for the worker. Nothing runs
// in a signal handler. Further signals during the stop stay pending and are
// absorbed. SIGUSR1 asks the worker for a one-line state report; it never
// ends the process.
//
// Under systemd (NOTIFY_SOCKET) the daemon reports readiness once the
// control loop is entered, a watchdog keep-alive every cycle, and the stop.
#ifndef LANEFOLD_PROCESS_DAEMON_H_
#define LANEFOLD_PROCESS_DAEMON_H_

#include "process/cancel.h"
#include "process/notify.h"

namespace lanefold {

// The worker's body: start-up pass, control loop until cancelled,
// "Running DONE".
void run(CancelToken& ctx, Notifier* notifier = nullptr);

// Logs "Stopping process" and cancels the token.
void stop(CancelToken& ctx);

// The process entry; returns the exit status.
int DaemonMain();

}  // namespace lanefold

#endif  // LANEFOLD_PROCESS_DAEMON_H_
