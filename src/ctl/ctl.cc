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
#include "base/parse.h"
#include "base/scoped_fd.h"
#include "base/stream.h"
#include "base/version.h"
#include "host/env.h"

namespace lanefold {
namespace {

std::string Usage() {
  return std::string(
             "Usage: lanefoldctl [-s PATH] status [--json]\n"
             "       lanefoldctl [-s PATH] check [--timeout MS]\n"
             "       lanefoldctl --help | --version\n"
             "Shows the state of the running lanefold daemon: the route it "
             "keeps, the main\n"
             "tunnel and every tunnel's health. check exits 0 while a tunnel "
             "of the route is\n"
             "up and the kernel holds the route, 1 otherwise (for "
             "keepalived's vrrp_script).\n"
             "  -s, --socket PATH  the daemon's control socket; without it\n"
             "                     $LANEFOLD_CONTROL_SOCKET, else ") +
         kPackagedSocket +
         "\n"
         "  --json             the status as one line of JSON\n"
         "  --timeout MS       how long check waits for the daemon "
         "(default " +
         std::to_string(kCheckTimeoutMs) +
         " ms)\n"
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
    if (command == "check" &&
        (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0)) {
      std::string_view value;
      if (arg == "--timeout") {
        if (i + 1 >= argc || argv[i + 1] == nullptr) {
          return UsageError("option '--timeout' needs milliseconds");
        }
        value = argv[++i];
      } else {
        value = arg.substr(10);
      }
      const std::optional<uint64_t> ms = ParseUint64(value);
      if (!ms || *ms < 1 || *ms > static_cast<uint64_t>(kCheckMaxTimeoutMs)) {
        return UsageError("--timeout takes milliseconds from 1 to " +
                          std::to_string(kCheckMaxTimeoutMs) + ", not '" +
                          EscapeLogName(value) + "'");
      }
      a.timeout_ms = static_cast<int64_t>(*ms);
      continue;
    }
    if (command.empty() && (arg == "status" || arg == "check")) {
      command = std::string(arg);
      if (command == "check") a.timeout_ms = kCheckTimeoutMs;
      continue;
    }
    return UsageError("unexpected argument '" + EscapeLogName(arg) + "'");
  }
  if (command.empty()) return UsageError("no command given");
  if (a.socket.empty()) return UsageError("the socket's path is empty");
  if (command == "check") {
    a.request = "check";
  } else {
    a.request = json ? "status json" : "status";
  }
  return a;
}

namespace {

// The daemon's answer when all its client slots are taken.
constexpr std::string_view kBusyAnswer = "error: too many clients at once";

// One connection's outcome: an answer or a failure, or the daemon's word
// that it is busy, which is worth asking again.
struct Attempt {
  CtlResult result;
  bool busy = false;
  bool timed_out = false;
};

bool IsBusy(const std::string& answer) {
  return answer.rfind(kBusyAnswer, 0) == 0;
}

// What has already arrived on `fd`, up to a few kB, without waiting: a
// daemon that had no room for this client said so before it closed.
std::string Pending(int fd) {
  std::string got;
  char buf[512];
  ssize_t n;
  while (got.size() < 4096 &&
         (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A deadline as it reads in a message: "5 s", "500 ms".
std::string Span(int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms) + " ms";
}

Attempt AskOnce(const sockaddr_un& addr, const std::string& shown,
                const std::string& request, int64_t deadline,
                int64_t timeout_ms) {
  const std::string within = " within " + Span(timeout_ms);
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {{false, std::string("socket: ") + strerror(errno)}};
  // A full backlog says EAGAIN; the daemon takes clients between steps of
  // its loop, so that is worth a short wait.
  while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                 sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {{false, ConnectFailure(shown, errno)}};
    if (NowMs() >= deadline) {
      return {{false, "lanefold at " + shown + " takes no client" + within},
              false,
              true};
    }
    struct timespec pause = {0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  // Who listens there: the daemon runs as root, or as the user who asks.
  // Anyone else's socket (one renamed over the daemon's in a directory
  // others can write) must not pass for it. The kernel's word on the
  // listening process, not the file's owner, which could change between a
  // look and the connect.
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return {
        {false, "cannot tell who serves " + shown + ": " + strerror(errno)}};
  }
  if (cred.uid != 0 && cred.uid != geteuid()) {
    return {{false, "the socket at " + shown + " is served by uid " +
                        std::to_string(cred.uid) +
                        ", neither root nor you: not lanefold's; its answer "
                        "is not shown"}};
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
    const int err = n < 0 ? errno : 0;
    // A busy daemon answers and closes before it reads the request.
    if ((err == EPIPE || err == ECONNRESET) && IsBusy(Pending(fd.get()))) {
      return {{}, true};
    }
    return {{false, "cannot send to lanefold at " + shown + ": " +
                        (err != 0 ? strerror(err) : "timed out")}};
  }
  std::string answer;
  char buf[4096];
  // The deadline holds however the answer comes: a server that keeps
  // sending is cut off by it as well as by the size.
  while (true) {
    if (NowMs() >= deadline) {
      return {
          {false, "no answer from lanefold at " + shown + within}, false, true};
    }
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > kCtlMaxAnswer) {
        return {{false, "the answer from lanefold at " + shown +
                            " is longer than 1 MiB; not shown"}};
      }
      continue;
    }
    // The daemon closes the connection after its answer.
    if (n == 0 || (errno == ECONNRESET && !answer.empty())) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return {{false, "lost the connection to lanefold at " + shown + ": " +
                          strerror(errno)}};
    }
    if (!WaitFor(fd.get(), POLLIN, deadline)) {
      return {
          {false, "no answer from lanefold at " + shown + within}, false, true};
    }
  }
  if (answer.empty()) {
    return {{false, "lanefold at " + shown +
                        " closed the connection without an answer"}};
  }
  if (IsBusy(answer)) return {{}, true};
  // Every answer of the daemon ends in a line feed: one without was cut.
  if (answer.back() != '\n') {
    return {{false, "the answer from lanefold at " + shown +
                        " was cut short after " +
                        std::to_string(answer.size()) + " bytes; not shown"}};
  }
  return {{true, std::move(answer)}};
}

}  // namespace

CtlResult AskDaemon(const std::string& socket, const std::string& request,
                    int64_t timeout_ms) {
  const std::string shown = EscapeLogName(socket);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    return {false, shown + ": path too long for a unix socket"};
  }
  socket.copy(addr.sun_path, socket.size());
  const int64_t deadline = NowMs() + timeout_ms;
  const CtlResult busy = {
      false, "lanefold at " + shown +
                 " is busy: it served too many clients at once for " +
                 Span(timeout_ms) + "; try again"};
  bool was_busy = false;
  while (true) {
    Attempt a = AskOnce(addr, shown, request, deadline, timeout_ms);
    // A last try that the deadline cut is still the busy daemon's doing.
    if (a.timed_out && was_busy) return busy;
    if (!a.busy) return a.result;
    was_busy = true;
    // Slots free up as the daemon's clients are answered or reach their
    // own deadline (2 s): ask again until ours.
    const int64_t left = deadline - NowMs();
    if (left <= 0) return busy;
    const int64_t pause_ms = left < 50 ? left : 50;
    struct timespec pause = {0, static_cast<long>(pause_ms) * 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

namespace {

// The answer as the terminal gets it: each line escaped like a name in the
// log, so no byte the server sent can drive the terminal; the line feeds
// between lines stay.
std::string ShownAnswer(std::string_view answer) {
  std::string out;
  out.reserve(answer.size());
  while (!answer.empty()) {
    const size_t nl = answer.find('\n');
    out += EscapeLogName(answer.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    answer.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

int CheckStatus(const std::string& answer) {
  return answer.rfind("ok: ", 0) == 0 ? 0 : kCtlFailed;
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
  const CtlResult r = AskDaemon(args.socket, args.request, args.timeout_ms);
  if (!r.ok) {
    // For check too: a daemon that does not answer gives up the address.
    WriteAll(STDERR_FILENO, "lanefoldctl: " + r.text + "\n");
    return kCtlFailed;
  }
  if (args.request == "check" && r.text.rfind("error: ", 0) != 0) {
    WriteAll(STDOUT_FILENO, ShownAnswer(r.text));
    return CheckStatus(r.text);
  }
  if (r.text.rfind("error: ", 0) == 0) {
    WriteAll(STDERR_FILENO,
             "lanefoldctl: lanefold says: " + ShownAnswer(r.text.substr(7)));
    return kCtlFailed;
  }
  WriteAll(STDOUT_FILENO, ShownAnswer(r.text));
  return 0;
}

}  // namespace lanefold
