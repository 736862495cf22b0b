#include "process/daemon.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "base/scoped_fd.h"
#include "host/env.h"
#include "host/shell_cmd.h"
#include "process/log.h"
#include "route/loop.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

constexpr const char* requiredVar[] = {kEnvSubnet, kEnvPrivateIp};

// Blocks until the worker is done, retrying interrupted polls.
void WaitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void run(CancelToken& ctx, Notifier* notifier) {
  // Each failure has been logged by the pass itself.
  (void)initInterfaces(*ShellRunner());
  // A stop that came during the pass has already said STOPPING.
  if (notifier != nullptr && !ctx.Cancelled()) notifier->Ready();
  loopWithContext(ctx, notifier);
  writeLog("Running DONE");
}

void stop(CancelToken& ctx) {
  writeLog("Stopping process");
  ctx.Cancel();
}

int DaemonMain() {
  // A closed standard output must fail the write, not kill the daemon; this
  // holds for the very first line too.
  signal(SIGPIPE, SIG_IGN);

  for (const char* name : requiredVar) {
    if (!LookupEnv(name)) {
      writeLog(std::string("Mising environment variable '") + name + "'");
      return 1;
    }
  }

  // Read before any thread exists: it also takes the variables out of the
  // environment that commands inherit.
  Notifier notifier = Notifier::FromEnvironment();

  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGUSR1);
  if (int rc = pthread_sigmask(SIG_BLOCK, &handled, nullptr); rc != 0) {
    writeLog(std::string("cannot block signals: ") + strerror(rc));
    return 1;
  }
  ScopedFd sfd(signalfd(-1, &handled, SFD_CLOEXEC));
  if (!sfd.valid()) {
    writeLog(std::string("cannot subscribe to signals: ") + strerror(errno));
    return 1;
  }

  CancelToken ctx;
  CompletionEvent runDone;
  if (Error err = runDone.Open(); err.failed()) {
    writeLog(err.text());
    return 1;
  }
  std::thread worker;
  try {
    worker = std::thread([&ctx, &runDone, &notifier] {
      run(ctx, &notifier);
      runDone.Signal();
    });
  } catch (const std::system_error& e) {
    writeLog(std::string("cannot start the worker: ") + e.what());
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
      writeLog(std::string("poll: ") + strerror(errno));
      notifier.Stopping();
      stop(ctx);
      status = 1;
      break;
    }
    if (fds[1].revents != 0) break;  // The worker ended by itself.
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info;
      ssize_t n = read(sfd.get(), &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGUSR1) {
        ctx.RequestState();
        continue;
      }
      writeLog("Received " + SignalText(static_cast<int>(info.ssi_signo)));
      notifier.Stopping();
      stop(ctx);
      WaitReadable(runDone.fd());
      break;
    }
  }
  worker.join();
  // Signals that arrive from here on stay blocked and pending: absorbed.
  sfd.Reset();
  return status;
}

}  // namespace lanefold
