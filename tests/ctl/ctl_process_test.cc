// lanefoldctl: its arguments, and the built tool against the built daemon
// on a fake host (process tests, which wait on the daemon's real cycles,
// polling with deadlines).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl.h"
#include "host/env.h"
#include "host/settings_check.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::PollUntil;
using testing::TempDir;

constexpr char kCtlBinary[] = LANEFOLDCTL_BINARY;

TEST(CtlArgsTest, Table) {
  struct Case {
    std::vector<const char*> args;  // after the program's name
    std::string env;                // LANEFOLD_CONTROL_SOCKET
    int status;
    std::string request;  // empty: none sent
    std::string socket;
    std::string err_start;  // the start of the usage error, if any
  } cases[] = {
      {{"status"}, "", 0, "status", kPackagedSocket, ""},
      {{"status", "--json"}, "", 0, "status json", kPackagedSocket, ""},
      {{"status"}, "/run/x", 0, "status", "/run/x", ""},
      {{"-s", "/tmp/s", "status"}, "/run/x", 0, "status", "/tmp/s", ""},
      {{"status", "--socket", "/tmp/s"}, "", 0, "status", "/tmp/s", ""},
      {{"--socket=/tmp/s", "status", "--json"},
       "",
       0,
       "status json",
       "/tmp/s",
       ""},
      {{"check"}, "", 0, "check", kPackagedSocket, ""},
      {{"-s", "/tmp/s", "check", "--timeout", "250"},
       "",
       0,
       "check",
       "/tmp/s",
       ""},
      {{"check", "--timeout=60000"}, "", 0, "check", kPackagedSocket, ""},
      {{"check", "--timeout", "0"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: --timeout takes milliseconds from 1 to 60000, not '0'\n"},
      {{"check", "--timeout=60001"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: --timeout takes milliseconds from 1 to 60000, not "
       "'60001'\n"},
      {{"check", "--timeout"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: option '--timeout' needs milliseconds\n"},
      {{"status", "--timeout", "250"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: unexpected argument '--timeout'\n"},
      {{"check", "--json"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: unexpected argument '--json'\n"},
      {{}, "", kCtlUsage, "", "", "lanefoldctl: no command given\n"},
      {{"--json", "status"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: unexpected argument '--json'\n"},
      {{"status", "status"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: unexpected argument 'status'\n"},
      {{"stop"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: unexpected argument 'stop'\n"},
      {{"status", "-s"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: option '-s' needs a path\n"},
      {{"-s", "", "status"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: the socket's path is empty\n"},
      {{"st\x1b[2Jatus"},
       "",
       kCtlUsage,
       "",
       "",
       "lanefoldctl: unexpected argument 'st\\x1b[2Jatus'\n"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"lanefoldctl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::Bytes(argv.size() > 1 ? argv[1] : "(none)"));
    const CtlArgs a =
        ParseCtlArgs(static_cast<int>(argv.size()), argv.data(), c.env);
    EXPECT_EQ(a.status, c.status);
    EXPECT_FALSE(a.out.has_value());
    if (!c.err_start.empty()) {
      ASSERT_TRUE(a.err.has_value());
      EXPECT_EQ(a.err->substr(0, c.err_start.size()), c.err_start);
      EXPECT_NE(a.err->find("Usage: lanefoldctl"), std::string::npos);
      continue;
    }
    EXPECT_FALSE(a.err.has_value());
    EXPECT_EQ(a.request, c.request);
    EXPECT_EQ(a.socket, c.socket);
  }
}

// How long each command waits for the daemon, and what check's answer
// makes of its exit status.
TEST(CtlArgsTest, CheckDeadlineAndStatus) {
  struct Case {
    std::vector<const char*> args;
    int64_t timeout_ms;
  } cases[] = {
      {{"lanefoldctl", "status"}, int64_t{kCtlTimeoutSeconds} * 1000},
      {{"lanefoldctl", "check"}, kCheckTimeoutMs},
      {{"lanefoldctl", "check", "--timeout", "250"}, 250},
      {{"lanefoldctl", "check", "--timeout=1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CtlArgs a =
        ParseCtlArgs(static_cast<int>(c.args.size()), c.args.data(), "");
    EXPECT_EQ(a.timeout_ms, c.timeout_ms);
  }
  // Well under keepalived's shortest script timeout, a whole second.
  EXPECT_LT(kCheckTimeoutMs, 1000);
  struct Answer {
    const char* text;
    int status;
  } answers[] = {
      {"ok: 1/1 tunnels up, main wg.a, route through wg.a, in the kernel\n", 0},
      {"fail: no tunnel up (0/1)\n", kCtlFailed},
      {"error: unknown request \"check\"; known: status, status json\n",
       kCtlFailed},
      {"okay\n", kCtlFailed},
      {"", kCtlFailed},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(CheckStatus(a.text), a.status);
  }
}

TEST(CtlArgsTest, HelpAndVersionWin) {
  for (const char* arg : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(arg);
    const char* argv[] = {"lanefoldctl", "status", arg};
    const CtlArgs a = ParseCtlArgs(3, argv, "");
    ASSERT_TRUE(a.out.has_value());
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(a.err.has_value());
    EXPECT_EQ(
        a.out->rfind(
            std::string(arg) == "--version" ? "lanefoldctl " : "Usage: ", 0),
        0u);
  }
}

// What one run of the built lanefoldctl printed, and its exit status (-1:
// it did not end within 20 s).
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs lanefoldctl with `args` and exactly `env`; with `uid` >= 0 as that
// user (and its group), which needs root.
CtlRun RunCtl(const TempDir& dir, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {},
              int uid = -1) {
  const std::string out = dir.File("ctl.out"), err = dir.File("ctl.err");
  const testing::EnvBlock envp(env);
  // Another user may not reach the build tree (a checkout in a private
  // directory): it runs a copy in `dir`, which the test opens to it.
  std::string binary = kCtlBinary;
  if (uid >= 0) {
    binary = dir.File("lanefoldctl");
    std::error_code ec;
    std::filesystem::copy_file(
        kCtlBinary, binary, std::filesystem::copy_options::overwrite_existing,
        ec);
    if (ec || chmod(binary.c_str(), 0755) != 0) return CtlRun{};
  }
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      _exit(125);
    }
    execve(binary.c_str(), argv.data(), envp.envp());
    _exit(127);
  }
  CtlRun r;
  int status = 0;
  if (pid > 0 &&
      PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20)) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = testing::ReadFile(out);
  r.err = testing::ReadFile(err);
  return r;
}

// A unix socket path bound to `addr`.
sockaddr_un Address(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return addr;
}

// Reads from `fd` up to and including a line feed, or until the peer stops.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos && recv(fd, &ch, 1, 0) == 1)
    line += ch;
  return line;
}

// Sends all of `text`; false when the peer has gone.
bool SendAll(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n =
        send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A server at `path` that is not lanefold: it takes connections one after
// the other and hands each, with its number from 0, to `serve` on a thread
// of its own; it closes each when `serve` returns.
class FakeServer {
 public:
  FakeServer(const std::string& path, std::function<void(int fd, int n)> serve)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un addr = Address(path);
    bound_ =
        bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd_, 16) == 0;
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (int n = 0; !stop_;) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c, n++);
        close(c);
      }
    });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// lanefoldctl against servers that misbehave: each is said in one line on
// standard error with exit 1 and nothing on standard output, within the
// deadline, or the answer is shown with its bytes made safe.
TEST(ProcessCtlHostileTest, ServersThatMisbehave) {
  const std::string busy = "error: too many clients at once; try again\n";
  struct Case {
    const char* what;
    std::function<void(int fd, int n)> serve;
    int status;
    std::string out;
    std::string err;  // after "lanefoldctl: ", with SOCK for the path
  } cases[] = {
      {"sends without end",
       [](int fd, int) {
         ReadLine(fd);
         const std::string chunk(64 << 10, '{');
         while (SendAll(fd, chunk)) {
         }
       },
       kCtlFailed, "",
       "the answer from lanefold at SOCK is longer than 1 MiB; not shown"},
      {"never ends its answer",
       [](int fd, int) {
         ReadLine(fd);
         while (SendAll(fd, "{")) usleep(20'000);
       },
       kCtlFailed, "", "no answer from lanefold at SOCK within 5 s"},
      {"cuts its answer",
       [](int fd, int) {
         ReadLine(fd);
         SendAll(fd, "{\"tunnels\":[");
       },
       kCtlFailed, "",
       "the answer from lanefold at SOCK was cut short after 12 bytes; not "
       "shown"},
      {"cuts its answer with a reset",
       [](int fd, int) {
         // Closed with the request unread: the client's read is reset.
         struct pollfd p = {fd, POLLIN, 0};
         poll(&p, 1, 5000);
         SendAll(fd, "{\"tunnels\":[");
       },
       kCtlFailed, "",
       "the answer from lanefold at SOCK was cut short after 12 bytes; not "
       "shown"},
      {"sends terminal controls",
       [](int fd, int) {
         ReadLine(fd);
         SendAll(fd, "main: \x1b[2J\x1b]0;owned\x07wg.a\r\nrow \xc2\x9b\tz\n");
       },
       0, "main: \\x1b[2J\\x1b]0;owned\\x07wg.a\\x0d\nrow \\xc2\\x9b\\x09z\n",
       ""},
      {"an error with terminal controls",
       [](int fd, int) {
         ReadLine(fd);
         SendAll(fd, "error: \x1b[31mred\n");
       },
       kCtlFailed, "", "lanefold says: \\x1b[31mred"},
      {"busy, then free",
       [busy](int fd, int n) {
         if (n < 3) {
           SendAll(fd, busy);  // before the request, as the daemon does
           return;
         }
         ReadLine(fd);
         SendAll(fd, "subnet:  10.8.0.0/16\n");
       },
       0, "subnet:  10.8.0.0/16\n", ""},
      {"busy throughout", [busy](int fd, int) { SendAll(fd, busy); },
       kCtlFailed, "",
       "lanefold at SOCK is busy: it served too many clients at once for 5 s; "
       "try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string sock = dir.File("control");
    FakeServer server(sock, c.serve);
    ASSERT_TRUE(server.bound());
    const CtlRun r = RunCtl(dir, {"-s", sock, "status", "--json"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    if (const size_t at = err.find("SOCK"); at != std::string::npos)
      err.replace(at, 4, sock);
    EXPECT_EQ(r.err, err.empty() ? "" : "lanefoldctl: " + err + "\n");
  }
}

// Only a server of root's or the caller's own is believed: another user's
// socket at the path (renamed there over the daemon's) is not lanefold.
TEST(ProcessCtlHostileTest, AnotherUsersServerIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string sock = dir.File("control");
  const int nobody = 65534;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
        setuid(nobody) != 0) {
      _exit(125);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(sock);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(sock.c_str(), 0666) != 0 || listen(fd, 4) != 0) {
      _exit(126);
    }
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; close(c)) {
      ReadLine(c);
      SendAll(c, "main:    wg.evil\n");
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PollUntil([&] { return access(sock.c_str(), F_OK) == 0; }, 10));
  const CtlRun root = RunCtl(dir, {"-s", sock, "status"});
  // The server's own user may ask it: it is that user's daemon.
  const CtlRun own = RunCtl(dir, {"-s", sock, "status"}, {}, nobody);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(root.status, kCtlFailed);
  EXPECT_EQ(root.out, "");
  EXPECT_EQ(root.err, "lanefoldctl: the socket at " + sock +
                          " is served by uid 65534, neither root nor you: "
                          "not lanefold's; its answer is not shown\n");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "main:    wg.evil\n");
}

// The daemon on a fake host with its control socket in `dir` and a
// listener for its service notifications.
class ProcessCtlTest : public ::testing::Test {
 protected:
  ProcessCtlTest() : notify_(dir_.File("notify")) {}
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = host_.Env();
    env["LANEFOLD_CONTROL_SOCKET"] = Socket();
    env["NOTIFY_SOCKET"] = dir_.File("notify");
    return env;
  }
  std::string Socket() const { return dir_.File("control"); }
  // The status as JSON, or null when lanefoldctl failed.
  nlohmann::json Json() {
    const CtlRun r = RunCtl(dir_, {"-s", Socket(), "status", "--json"});
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // Polls until the status says `want` of the tunnel `name`.
  bool TunnelSays(const std::string& name, const std::string& key,
                  const nlohmann::json& want) {
    return PollUntil(
        [&] {
          const nlohmann::json j = Json();
          if (!j.is_object()) return false;
          for (const auto& t : j["tunnels"]) {
            if (t["interface"] == name) return t[key] == want;
          }
          return false;
        },
        20);
  }

  TempDir dir_;
  testing::FakeHost host_{.dir = dir_.path()};
  testing::NotifyListener notify_;
};

TEST_F(ProcessCtlTest, ShowsTheDaemonsPictureAndItsChanges) {
  ASSERT_TRUE(notify_.bound());
  host_.Write({{"wg.a", "10.1.0.2", "20.0"}, {"wg.b", "10.1.0.3", "2.2"}});
  testing::DaemonProcess d(dir_.File("daemon.out"), Env());
  ASSERT_EQ(d.error(), "");
  ASSERT_TRUE(TunnelSays("wg.a", "up", true)) << d.Output();
  ASSERT_TRUE(TunnelSays("wg.b", "up", true)) << d.Output();

  // The socket from the variable, and the table.
  CtlRun r = RunCtl(dir_, {"status"}, {{"LANEFOLD_CONTROL_SOCKET", Socket()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("subnet:  10.8.0.0/16\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("main:    wg.b (2.2 ms)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nwg.a    up "), std::string::npos) << r.out;

  // Requests it does not know, straight on the socket: one error line each.
  for (const std::string& request :
       {std::string("bogus\n"), std::string(300, 'x') + "\n"}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    Socket().copy(addr.sun_path, Socket().size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, n);
    close(fd);
    EXPECT_EQ(answer, request.size() < 100
                          ? "error: unknown request \"bogus\"; known: status, "
                            "status json, check\n"
                          : "error: request longer than 256 bytes\n");
  }

  host_.Cut("wg.a");
  ASSERT_TRUE(TunnelSays("wg.a", "reason", "no ping answered")) << d.Output();
  const nlohmann::json j = Json();
  const nlohmann::json& a = j["tunnels"][0];
  EXPECT_EQ(a["up"], false);
  EXPECT_EQ(a["weight"], 0);
  EXPECT_EQ(a["probeAddress"], "10.1.0.2");
  EXPECT_GE(a["failedInRow"].get<int>(), 1);
  EXPECT_EQ(j["main"], "wg.b");

  // The service manager heard every picture once, in order.
  EXPECT_TRUE(PollUntil(
      [&] {
        return notify_.Count(
                   "STATUS=1/2 tunnels up, main wg.b 2 ms, route "
                   "as programmed, change pending") == 1;
      },
      10));
  const std::vector<std::string> all = notify_.Drain();
  std::vector<std::string> statuses;
  for (const std::string& m : all) {
    if (m.rfind("STATUS=", 0) == 0) statuses.push_back(m);
  }
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                       "STATUS=2/2 tunnels up, main wg.b 2 ms, route as "
                       "programmed"),
            1);
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i], statuses[i - 1]) << "sent twice in a row";
  }

  // A clean stop takes the socket away, and lanefoldctl says so.
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(20), 0);
  EXPECT_NE(access(Socket().c_str(), F_OK), 0);
  r = RunCtl(dir_, {"-s", Socket(), "status"});
  EXPECT_EQ(r.status, kCtlFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lanefoldctl: no control socket at " + Socket() +
                       ": lanefold is not running, or runs without "
                       "LANEFOLD_CONTROL_SOCKET (or with another path: try "
                       "-s)\n");
}

// `check` and the track file against the daemon: healthy while a tunnel of
// the route is up, failed with every tunnel down, after a clean stop, and
// for a daemon that is gone without one.
TEST_F(ProcessCtlTest, CheckAndTrackFileFollowTheHealth) {
  host_.Write({{"wg.a", "10.1.0.2", "20.0"}, {"wg.b", "10.1.0.3", "2.2"}});
  std::map<std::string, std::string> env = Env();
  env["LANEFOLD_TRACK_FILE"] = dir_.File("track");
  // The fake host runs the shell probes, whose cycle a cut tunnel's pings
  // stretch past check's own deadline: a longer one, as lanefoldctl(1)
  // says for the shell probes.
  auto check = [&] {
    return RunCtl(dir_, {"-s", Socket(), "check", "--timeout", "10000"});
  };
  {
    testing::DaemonProcess d(dir_.File("daemon.out"), env);
    ASSERT_EQ(d.error(), "");
    CtlRun r;
    ASSERT_TRUE(PollUntil([&] { return (r = check()).status == 0; }, 20))
        << r.out << r.err << d.Output();
    // The fake host's ip programs nothing: the route watch is off.
    EXPECT_EQ(r.out,
              "ok: 2/2 tunnels up, main wg.b, route through wg.a wg.b (as "
              "programmed: the kernel's route is not watched)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir_.Read("track"), "0\n");

    host_.Cut("wg.a");
    host_.Cut("wg.b");
    ASSERT_TRUE(
        PollUntil([&] { return (r = check()).status == kCtlFailed; }, 20))
        << r.out << d.Output();
    EXPECT_EQ(r.out, "fail: no tunnel up (0/2)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir_.Read("track"), "-254\n");
    const std::string out = d.Output();
    for (const char* line :
         {"track file %s now -254: starting, no tunnel probed yet",
          "track file %s now 0: 2/2 tunnels up, main wg.b, route through "
          "wg.a wg.b",
          "track file %s now -254: no tunnel up (0/2)"}) {
      std::string want = line;
      want.replace(want.find("%s"), 2, dir_.File("track"));
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }

    host_.Restore("wg.a");
    host_.Restore("wg.b");
    ASSERT_TRUE(PollUntil([&] { return dir_.Read("track") == "0\n"; }, 20))
        << d.Output();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(20), 0);
    EXPECT_EQ(dir_.Read("track"), "-254\n")
        << "a stopped daemon keeps no route";
  }
  CtlRun r = check();
  EXPECT_EQ(r.status, kCtlFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("lanefoldctl: no control socket at "), std::string::npos)
      << r.err;

  // Killed outright: its socket stays, nobody answers, and check fails.
  testing::DaemonProcess d(dir_.File("daemon2.out"), env);
  ASSERT_EQ(d.error(), "");
  ASSERT_TRUE(PollUntil([&] { return check().status == 0; }, 20)) << d.Output();
  d.Signal(SIGKILL);
  d.WaitExit(20);
  r = check();
  EXPECT_EQ(r.status, kCtlFailed);
  EXPECT_EQ(r.err, "lanefoldctl: nothing answers at " + Socket() +
                       ": lanefold is not running\n");
}

// Without a daemon: each way of not reaching one is said, with exit 1.
TEST_F(ProcessCtlTest, NoDaemon) {
  const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string stale_path = dir_.File("stale");
  stale_path.copy(addr.sun_path, stale_path.size());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);  // never listened: connections are refused
  dir_.Write("file", "");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir_.File("none"),
       "no control socket at " + dir_.File("none") +
           ": lanefold is not running, or runs without "
           "LANEFOLD_CONTROL_SOCKET (or with another path: try -s)"},
      {stale_path,
       "nothing answers at " + stale_path + ": lanefold is not running"},
      {dir_.File("file"),
       "nothing answers at " + dir_.File("file") + ": lanefold is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CtlRun r = RunCtl(dir_, {"-s", c.path, "status"});
    EXPECT_EQ(r.status, kCtlFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lanefoldctl: " + c.err + "\n");
  }
}

// The socket is its owner's alone: another user is told so, while the
// directory would let it through.
TEST_F(ProcessCtlTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  host_.Write({{"wg.a", "10.1.0.2", "5.0"}});
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  testing::DaemonProcess d(dir_.File("daemon.out"), Env());
  ASSERT_EQ(d.error(), "");
  ASSERT_TRUE(PollUntil([&] { return Json().is_object(); }, 20)) << d.Output();
  const int nobody = 65534;
  const CtlRun r = RunCtl(dir_, {"-s", Socket(), "status"}, {}, nobody);
  EXPECT_EQ(r.status, kCtlFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lanefoldctl: cannot open " + Socket() +
                       ": permission denied; the socket is for the daemon's "
                       "user (try as root)\n");
  // The daemon goes on answering its owner.
  EXPECT_TRUE(Json().is_object());
}

// All the daemon's client slots held: lanefoldctl hears that it is busy
// and asks again until a slot frees (the daemon drops a silent client after
// 2 s), within its own deadline.
TEST_F(ProcessCtlTest, ABusyDaemonIsAskedAgain) {
  host_.Write({{"wg.a", "10.1.0.2", "5.0"}});
  testing::DaemonProcess d(dir_.File("daemon.out"), Env());
  ASSERT_EQ(d.error(), "");
  ASSERT_TRUE(PollUntil([&] { return Json().is_object(); }, 20)) << d.Output();
  const sockaddr_un addr = Address(Socket());
  std::vector<int> held;
  const auto connect_one = [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
        0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  for (int i = 0; i < 16; ++i) held.push_back(connect_one());
  // Every slot is taken once one more client is told so.
  ASSERT_TRUE(PollUntil(
      [&] {
        const int fd = connect_one();
        const std::string said = fd < 0 ? "" : ReadLine(fd);
        if (fd >= 0) close(fd);
        return said == "error: too many clients at once; try again\n";
      },
      10));
  const CtlRun r = RunCtl(dir_, {"-s", Socket(), "status"});
  for (int fd : held) close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("subnet:  10.8.0.0/16\n"), std::string::npos) << r.out;
}

// The longest path an address holds, in a directory whose own name leaves
// the daemon's private one beside it no room: the daemon takes it, and
// lanefoldctl asks it there.
TEST_F(ProcessCtlTest, TheLongestPath) {
  const size_t fits = sizeof(sockaddr_un{}.sun_path) - 1;
  if (dir_.path().size() > 60) GTEST_SKIP() << "a long temporary directory";
  const std::string sub =
      dir_.path() + "/" + std::string(100 - dir_.path().size(), 'd');
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string path = sub + "/" + std::string(fits - 102, 'c');
  ASSERT_EQ(path.size(), fits);
  host_.Write({{"wg.a", "10.1.0.2", "5.0"}});
  std::map<std::string, std::string> env = Env();
  env["LANEFOLD_CONTROL_SOCKET"] = path;
  testing::DaemonProcess d(dir_.File("daemon.out"), env);
  ASSERT_EQ(d.error(), "");
  CtlRun r;
  EXPECT_TRUE(PollUntil(
      [&] {
        r = RunCtl(dir_, {"-s", path, "status"});
        return r.status == 0;
      },
      20))
      << r.err << d.Output();
  EXPECT_NE(r.out.find("subnet:  10.8.0.0/16\n"), std::string::npos) << r.out;
}

// The daemon refuses a control socket path it may not take, with one line
// and the settings' exit status; nothing at the path changes, and nothing
// is made in a directory others can write.
TEST_F(ProcessCtlTest, TheDaemonRefusesASymlinkOrAFile) {
  host_.Write({{"wg.a", "10.1.0.2", "5.0"}});
  ASSERT_EQ(symlink(dir_.File("target").c_str(), Socket().c_str()), 0);
  dir_.Write("file", "data");
  // A directory anyone may write in, not sticky: anyone could rename a
  // socket of their own over the daemon's.
  const std::string open_dir = dir_.File("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {open_dir + "/control",
       "control socket " + open_dir + "/control: its directory " + open_dir +
           " can be written by other users, who could put a socket of their "
           "own in its place; use one only root or the daemon's user can "
           "write"},
      {Socket(), "control socket " + Socket() +
                     ": is a symbolic link; refusing to use it"},
      {dir_.File("file"), "control socket " + dir_.File("file") +
                              ": exists and is not a socket; refusing to "
                              "replace it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::map<std::string, std::string> env = Env();
    env["LANEFOLD_CONTROL_SOCKET"] = c.path;
    testing::DaemonProcess d(dir_.File("daemon.out"), env);
    ASSERT_EQ(d.error(), "");
    EXPECT_EQ(d.WaitExit(10), kExitSettings);
    const std::vector<std::string> msgs = testing::LogMessages(d.Output());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), c.line);
    // Refused before the line that says the daemon starts.
    for (const std::string& m : msgs)
      EXPECT_EQ(m.find(" starting: "), std::string::npos) << m;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("target")));
    EXPECT_EQ(dir_.Read("file"), "data");
    EXPECT_TRUE(std::filesystem::is_empty(open_dir));
    EXPECT_EQ(host_.RouteArgs(), std::nullopt) << "nothing ran";
  }
}

}  // namespace
}  // namespace lanefold
