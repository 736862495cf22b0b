// Test helpers that call nothing of GoogleTest, so the soak, which does not
// use it, shares them with the tests: a readable form of arbitrary bytes,
// scoped environment variables, files and temporary directories, the
// samples of a metrics file, a listener for service manager notifications,
// a small pipe that can be kept full, polling with a deadline, and, for the
// tests and the soak that run the built daemon, its environment, the daemon
// as a child process, and a fake host of `ip`, `wg` and `ping` scripts
// (FakeHost; the in-process one is FakeProbeHost in fakes.h).
//
// Nothing here is shared between threads. Keep GoogleTest out of this
// header: a helper that reports through it belongs in fakes.h.
#ifndef LANEFOLD_TESTS_PROCESS_HELPERS_H_
#define LANEFOLD_TESTS_PROCESS_HELPERS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/quote.h"

namespace lanefold::testing {

// `text` with every byte outside printable ASCII written as \xHH, for
// failure messages about arbitrary bytes.
inline std::string Bytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Every byte value from `first` to 255, each alone and inside a name
// ("wg.<byte>x"), followed by the same for each of `extra`: the inputs of
// the tests that walk an escaper's whole input domain.
inline std::vector<std::string> BytesAloneAndInAName(
    int first, std::initializer_list<const char*> extra) {
  std::vector<std::string> texts;
  auto add = [&](const std::string& t) {
    texts.push_back(t);
    texts.push_back("wg." + t + "x");
  };
  for (int b = first; b <= 255; ++b) add(std::string(1, static_cast<char>(b)));
  for (const char* t : extra) add(t);
  return texts;
}

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path` (replacing it) and gives it `mode`.
inline void WriteFile(const std::string& path, const std::string& content,
                      mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

// The whole of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The samples of a metrics file: "name{labels}" to value.
inline std::map<std::string, std::string> ReadMetrics(const std::string& path) {
  std::map<std::string, std::string> samples;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "lanefold-test-XXXXXX")
            .string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& content,
             mode_t mode = 0644) const {
    WriteFile(File(name), content, mode);
  }
  std::string Read(const std::string& name) const {
    return ReadFile(File(name));
  }

 private:
  std::string path_;
};

// A bound unix datagram socket that collects what the daemon sends.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                               name.size() + (name[0] == '@' ? 0 : 1));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifyListener() { close(fd_); }
  bool bound() const { return bound_; }
  // Reads what has arrived; returns all messages so far.
  const std::vector<std::string>& Drain() {
    char buf[4096];
    struct pollfd p = {fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      messages_.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages_;
  }
  int Count(const std::string& m) {
    Drain();
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), m));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

// A pipe whose buffer is one page (capacity: 4096 when that worked), for
// outputs that fill up at once.
struct SmallPipe {
  SmallPipe() {
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    read_fd = fds[0];
    write_fd = fds[1];
    capacity = fcntl(write_fd, F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    close(read_fd);
    close(write_fd);
  }
  // Fills the buffer to the last byte, leaving the write end blocking.
  void Fill() {
    int flags = fcntl(write_fd, F_GETFL);
    fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
    std::string page(4096, '.');
    while (write(write_fd, page.data(), page.size()) > 0) {
    }
    fcntl(write_fd, F_SETFL, flags);
  }
  // Reads until `done(text)` holds, or 20 s have passed.
  template <typename F>
  std::string ReadUntil(F done) {
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {read_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  int read_fd = -1, write_fd = -1, capacity = 0;
};

// Removes the filler that Fill() put in front.
inline std::string WithoutFiller(std::string text) {
  return text.substr(std::min(text.find_first_not_of('.'), text.size()));
}

// Polls `done` every 20 ms until it holds or `seconds` have passed; whether
// it held. With 0 seconds it asks once.
template <typename F>
bool PollUntil(F done, int seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// How often `needle` occurs in `haystack`, overlapping ones included.
inline int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos;
       p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

// An environment as posix_spawn takes it: "NAME=value" for each variable,
// then a null pointer.
class EnvBlock {
 public:
  explicit EnvBlock(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) texts_.push_back(name + "=" + value);
    for (std::string& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  // The pointers point into texts_.
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The daemon the build made; the targets that start it define its path.
#ifdef LANEFOLD_BINARY
inline constexpr char kDaemonBinary[] = LANEFOLD_BINARY;
#else
inline constexpr char kDaemonBinary[] = "";
#endif

// How the daemon is started, beyond its environment.
struct Launch {
  int out_fd = -1;  // standard output and error; -1: the output file
  std::vector<int> closed = {};  // standard descriptors it starts without
  bool ignore_sigchld = false;   // starts with SIGCHLD ignored
  bool null_stdin = false;       // standard input from /dev/null, not ours
  std::string binary = kDaemonBinary;
  std::vector<std::string> args = {};  // after the program's name
  std::string err_path = "";           // standard error apart, in this file
};

// The daemon binary as a child process with exactly `env` as its
// environment and launch.args as its arguments, its standard output and
// error in `out_path` (or launch.out_fd; standard error in launch.err_path
// when that is given), and no other descriptor of ours. At destruction it is
// killed and reaped unless WaitExit saw it end. When the start failed, error()
// says why and the rest does nothing: no signal goes anywhere and WaitExit says
// -1.
class DaemonProcess {
 public:
  DaemonProcess(std::string out_path,
                const std::map<std::string, std::string>& env,
                const Launch& launch = {})
      : out_(std::move(out_path)) {
    const EnvBlock envp(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (launch.null_stdin) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (launch.out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, launch.out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (launch.err_path.empty()) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, launch.err_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    for (int fd : launch.closed) posix_spawn_file_actions_addclose(&fa, fd);
    // Only what the daemon opens itself shows in its descriptor table.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // env(1) leaves SIGCHLD ignored across its exec of the daemon, as some
    // launchers do.
    const std::string program =
        launch.ignore_sigchld ? "/usr/bin/env" : launch.binary;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    if (launch.ignore_sigchld) {
      argv.push_back(const_cast<char*>("--ignore-signal=CHLD"));
      argv.push_back(const_cast<char*>(launch.binary.c_str()));
    }
    for (const std::string& a : launch.args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr,
                               argv.data(), envp.envp());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start " + launch.binary + ": " + strerror(rc);
    }
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(out_); }
  bool WaitForOutput(const std::string& text, int seconds,
                     int count = 1) const {
    return PollUntil([&] { return CountOf(Output(), text) >= count; }, seconds);
  }
  // Only while it runs: its number may be another process's once reaped.
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }
  // Whether the daemon has taken and handled every signal sent to it so far:
  // none is pending, and then its main thread is back in the poll that waits
  // for the next. The main thread takes a signal from that poll, handles it
  // (its log line queued) and only then polls again, so read in this order
  // the two say that the last signal's handling is over, with no window.
  bool SignalsHandled() const {
    if (pid_ <= 0 || exited_) return false;
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::istringstream status(ReadFile(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0)
        continue;
      if (strtoull(line.c_str() + 7, nullptr, 16) != 0) return false;
    }
    const std::string call =
        ReadFile(proc + "/task/" + std::to_string(pid_) + "/syscall");
    // A number only while blocked in a call; "running" otherwise.
    const long nr = strtol(call.c_str(), nullptr, 10);
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
  }
  // Its exit status (128 + the signal's number when a signal ended it), or
  // -1 while it has not ended within `seconds` (0: without waiting).
  int WaitExit(int seconds) {
    int status = 0;
    if (pid_ > 0 && !exited_ &&
        PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                  seconds)) {
      exited_ = true;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_;
  }

 private:
  std::string out_;
  std::string error_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_ = -1;
};

// One tunnel of a FakeHost.
struct FakeTunnel {
  std::string name;
  std::string address;  // its peer's address, the /32 of its allowed IPs
  std::string rtt;      // the time ping prints, in ms
  bool link = true;     // false: `ip link show` finds no such link
};

// A fake host for the daemon binary in `dir`: `ip`, `wg` and `ping` as
// /bin/sh scripts in bin/ (first on the PATH of Env()) and an empty
// configuration file in etc/ for each tunnel. Every tunnel's answers are
// written into the scripts, which run shell builtins only, so a command
// costs one start of the shell and little else: the soak measures the
// daemon's own cost per command against them. The one exception is the
// handshake time: each call asks date(1) for the current time, so ages stay
// 0 or 1, unless `fixed_handshakes` has them all answer the time Write() ran
// (and age from there) at no cost.
//
// While the daemon runs, Cut(ifc) leaves the tunnel's pings unanswered until
// Restore(ifc) (through the file down.<ifc>). Route replacements are
// appended to routes.log as "ip <arguments>", and route.args holds the
// arguments of the latest one as `ip` received them, each followed by a NUL
// (RouteArgs() reads them). With `count_calls`, each call
// appends one letter to the file calls (l: link check, r: route replacement,
// a: allowed IPs, h: handshakes, p: ping): its size is the number of
// commands run against the host, and its letters tell the kinds apart.
struct FakeHost {
  std::string dir;
  bool count_calls = false;
  bool fixed_handshakes = false;

  std::string File(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::vector<FakeTunnel>& tunnels) const;
  // The daemon's settings for this host.
  std::map<std::string, std::string> Env() const {
    return {{"WIREGUARD_SUBNET", "10.8.0.0/16"},
            {"WIREGUARD_PRIVATE_IP", "10.8.0.1"},
            {"WIREGUARD_ETC_DIR", File("etc")},
            // Its `ip` programs nothing: the kernel never holds the route.
            {"LANEFOLD_ROUTE_WATCH", "0"},
            {"PATH", File("bin") + ":/usr/bin:/bin"}};
  }
  void Cut(const std::string& ifc) const { WriteFile(File("down." + ifc), ""); }
  void Restore(const std::string& ifc) const {
    unlink(File("down." + ifc).c_str());
  }
  // The arguments of the latest route replacement; nullopt before the first.
  std::optional<std::vector<std::string>> RouteArgs() const {
    if (access(File("route.args").c_str(), F_OK) != 0) return std::nullopt;
    const std::string text = ReadFile(File("route.args"));
    std::vector<std::string> args;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(start, end - start));
    }
    return args;
  }
};

inline void FakeHost::Write(const std::vector<FakeTunnel>& tunnels) const {
  mkdir(File("bin").c_str(), 0755);
  mkdir(File("etc").c_str(), 0755);
  auto count = [&](char kind) {
    return count_calls ? std::string("printf ") + kind + " >> \"$d/calls\";"
                       : std::string();
  };
  // The arms of a `case "$3"` (or "$2"): one a tunnel, its name quoted.
  std::string links, addresses, rtts;
  for (const FakeTunnel& t : tunnels) {
    WriteFile(File("etc/" + t.name + ".conf"), "");
    const std::string arm = ShellQuote(t.name) + ") ";
    if (t.link) links += arm + "exit 0;;\n";
    addresses += arm + "a=" + t.address + ";;\n";
    rtts += arm + "t=" + t.rtt + ";;\n";
  }
  if (count_calls) WriteFile(File("calls"), "");
  const std::string head = "#!/bin/sh\nd=" + ShellQuote(dir) + "\n";
  WriteFile(File("bin/ip"),
            head + "case \"$1 $2\" in\n'link show') " + count('l') +
                "\n  case \"$3\" in\n" + links +
                "  esac\n"
                "  exit 1;;\n"
                "'route replace') " +
                count('r') +
                " echo \"ip $*\" >> \"$d/routes.log\";"
                " printf '%s\\000' \"$@\" > \"$d/route.args\"; exit 0;;\n"
                "esac\n"
                "exit 2\n",
            0755);
  WriteFile(File("bin/wg"),
            head + "case \"$3\" in\nallowed-ips) " + count('a') +
                "\n  case \"$2\" in\n" + addresses +
                "  *) exit 1;;\n"
                "  esac\n"
                "  printf 'KEY=\\t%s/32 10.8.0.0/16\\n' \"$a\";;\n"
                "latest-handshakes) " +
                count('h') + "\n  printf 'KEY=\\t%s\\n' " +
                (fixed_handshakes ? std::to_string(time(nullptr))
                                  : std::string("\"$(date +%s)\"")) +
                ";;\n"
                "*) exit 1;;\n"
                "esac\n",
            0755);
  // ping -n -I IFC -c1 -W 1 ADDR
  WriteFile(File("bin/ping"),
            head + count('p') +
                "\n[ -e \"$d/down.$3\" ] && exit 1\n"
                "case \"$3\" in\n" +
                rtts +
                "*) exit 1;;\n"
                "esac\n"
                "echo \"64 bytes from $7: icmp_seq=1 ttl=64 time=$t ms\"\n",
            0755);
}

}  // namespace lanefold::testing

#endif  // LANEFOLD_TESTS_PROCESS_HELPERS_H_
