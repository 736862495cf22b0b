#include "ctl/ctl.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "base/log_name.h"
#include "base/scoped_fd.h"
#include "base/stream.h"
#include "base/version.h"
#include "host/env.h"

namespace lanefold {
namespace {

std::string Usage() {
  return std::string(
             "Usage: lanefoldctl [-s PATH] status [--json]\n"
             "       lanefoldctl --help | --version\n"
             "Shows the state of the running lanefold daemon: the route it "
             "keeps, the main\n"
             "tunnel and every tunnel's health.\n"
             "  -s, --socket PATH  the daemon's control socket; without it\n"
             "                     $LANEFOLD_CONTROL_SOCKET, else ") +
         kPackagedSocket +
         "\n"
         "  --json             the status as one line of JSON\n"
         "See lanefoldctl(1).\n";
}

CtlArgs UsageError(const std::string& what) {
  CtlArgs a;
  a.status = kCtlUsage;
  a.err = "lanefoldctl: " + what + "\n" + Usage();
  return a;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Waits until `fd` has `events` or the deadline passes; false on the
// deadline.
bool WaitFor(int fd, short events, int64_t deadline_ms) {
  while (true) {
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the call that follows says
  }
}

std::string ConnectFailure(const std::string& shown, int errnum) {
  switch (errnum) {
    case ENOENT:
      return "no control socket at " + shown +
             ": lanefold is not running, or runs without "
             "LANEFOLD_CONTROL_SOCKET (or with another path: try -s)";
    case ECONNREFUSED:
      return "nothing answers at " + shown + ": lanefold is not running";
    case EACCES:
    case EPERM:
      return "cannot open " + shown +
             ": permission denied; the socket is for the daemon's user "
             "(try as root)";
    case ENOTSOCK:
      return shown + " is not a socket";
    default:
      return "cannot reach lanefold at " + shown + ": " + strerror(errnum);
  }
}

}  // namespace

CtlArgs ParseCtlArgs(int argc, const char* const* argv,
                     const std::string& env_socket) {
  CtlArgs a;
  a.socket = env_socket.empty() ? kPackagedSocket : env_socket;
  std::string command;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] == nullptr ? "" : argv[i];
    if (arg == "--help" || arg == "-h") {
      a.out = Usage();
      return a;
    }
    if (arg == "--version") {
      a.out = std::string("lanefoldctl ") + LanefoldVersion() + "\n";
      return a;
    }
    if (arg == "-s" || arg == "--socket") {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        return UsageError("option '" + std::string(arg) + "' needs a path");
      }
      a.socket = argv[++i];
      continue;
    }
    if (arg.rfind("--socket=", 0) == 0) {
      a.socket = std::string(arg.substr(9));
      continue;
    }
    if (arg == "--json" && command == "status") {
      json = true;
      continue;
    }
    if (command.empty() && arg == "status") {
      command = "status";
      continue;
    }
    return UsageError("unexpected argument '" + EscapeLogName(arg) + "'");
  }
  if (command.empty()) return UsageError("no command given");
  if (a.socket.empty()) return UsageError("the socket's path is empty");
  a.request = json ? "status json" : "status";
  return a;
}

CtlResult AskDaemon(const std::string& socket, const std::string& request,
                    int timeout_seconds) {
  const std::string shown = EscapeLogName(socket);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    return {false, shown + ": path too long for a unix socket"};
  }
  socket.copy(addr.sun_path, socket.size());
  const int64_t deadline = NowMs() + int64_t{timeout_seconds} * 1000;
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {false, std::string("socket: ") + strerror(errno)};
  // A full backlog says EAGAIN; the daemon takes clients between steps of
  // its loop, so that is worth a short wait.
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
         0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {false, ConnectFailure(shown, errno)};
    if (NowMs() >= deadline) {
      return {false, "lanefold at " + shown + " takes no client within " +
                         std::to_string(timeout_seconds) + " s"};
    }
    struct timespec pause = {0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n =
        send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitFor(fd.get(), POLLOUT, deadline))
      continue;
    return {false, "cannot send to lanefold at " + shown + ": " +
                       (n < 0 ? strerror(errno) : "timed out")};
  }
  std::string answer;
  char buf[4096];
  while (true) {
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The daemon closes the connection after its answer.
    if (n == 0 || (errno == ECONNRESET && !answer.empty())) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return {false, "lost the connection to lanefold at " + shown + ": " +
                         strerror(errno)};
    }
    if (!WaitFor(fd.get(), POLLIN, deadline)) {
      return {false, "no answer from lanefold at " + shown + " within " +
                         std::to_string(timeout_seconds) + " s"};
    }
  }
  if (answer.empty()) {
    return {false, "lanefold at " + shown +
                       " closed the connection without "
                       "an answer"};
  }
  return {true, answer};
}

int CtlMain(int argc, const char* const* argv) {
  const std::optional<std::string> env = LookupEnv(kEnvControlSocket);
  const CtlArgs args = ParseCtlArgs(argc, argv, env.value_or(""));
  if (args.out) {
    WriteAll(STDOUT_FILENO, *args.out);
    return args.status;
  }
  if (args.err) {
    WriteAll(STDERR_FILENO, *args.err);
    return args.status;
  }
  const CtlResult r = AskDaemon(args.socket, args.request);
  if (!r.ok) {
    WriteAll(STDERR_FILENO, "lanefoldctl: " + r.text + "\n");
    return kCtlFailed;
  }
  if (r.text.rfind("error: ", 0) == 0) {
    WriteAll(STDERR_FILENO, "lanefoldctl: lanefold says: " + r.text.substr(7));
    return kCtlFailed;
  }
  WriteAll(STDOUT_FILENO, r.text);
  return 0;
}

}  // namespace lanefold
