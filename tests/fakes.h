// In-process fakes for the tests: a hand-driven clock, a command runner
// that answers from a function and records every command line, one that
// plays the host's part for the probes of either prober (FakeProbeHost: the
// shell's commands, the dump, the link reader and the pinger; the scripted
// host for the daemon binary is FakeHost in process_helpers.h), a kernel route
// reader that holds whatever route the test (or that host) gives it, a link
// reader and a pinger, a capture of log lines and the reader of the
// daemon's log, a notifier aimed at a socket, netlink messages built by
// hand, and a child process in a network namespace of its own.
//
// They report through GoogleTest (ADD_FAILURE, EXPECT_*) when used wrongly,
// so only what links GoogleTest includes this header. Nothing here is
// shared between threads, except that LogCapture takes lines from any.
#ifndef LANEFOLD_TESTS_FAKES_H_
#define LANEFOLD_TESTS_FAKES_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "host/env.h"
#include "host/icmp.h"
#include "host/kernel_route.h"
#include "host/local_address.h"
#include "host/notify.h"
#include "host/quote.h"
#include "host/rtnl_link.h"
#include "host/shell_cmd.h"
#include "process_helpers.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg_dump.h"
#include "tunnel/wg_read.h"

namespace lanefold::testing {

// A clock the test moves by hand; Advance moves both clocks together.
class FakeClock : public Clock {
 public:
  int64_t WallSeconds() override { return wall; }
  int64_t BootSeconds() override { return boot; }
  // The boot clock with `boot_ns` nanoseconds past the whole second.
  int64_t BootNanoseconds() override { return boot * 1'000'000'000 + boot_ns; }
  void Advance(int64_t seconds) {
    wall += seconds;
    boot += seconds;
  }
  // Moves the boot clock to `ns` (never back), the wall clock along.
  void SetBootNanoseconds(int64_t ns) {
    const int64_t seconds = ns / 1'000'000'000 - boot;
    wall += seconds;
    boot += seconds;
    boot_ns = ns % 1'000'000'000;
  }
  int64_t wall = 1'700'000'000;
  int64_t boot = 1'000;
  int64_t boot_ns = 0;
};

// Answers each command through `handler` and records the command lines.
class FakeRunner : public CommandRunner {
 public:
  using Handler = std::function<CommandResult(const std::string&)>;
  explicit FakeRunner(Handler handler = nullptr)
      : handler_(std::move(handler)) {}
  CommandResult Run(const std::string& command, bool) override {
    commands.push_back(command);
    if (!handler_) return {};
    return handler_(command);
  }
  void set_handler(Handler h) { handler_ = std::move(h); }
  std::vector<std::string> commands;

 private:
  Handler handler_;
};

inline CommandResult Ok(std::string out = "") {
  CommandResult r;
  r.out = std::move(out);
  return r;
}
inline CommandResult Fail(std::string text, std::string errout = "") {
  CommandResult r;
  r.err = Error::New(std::move(text));
  r.errout = std::move(errout);
  return r;
}

// The kernel's routes as a test sets them, and announcements through a
// pipe: Announce() makes EventFd() readable until TakeEvents() takes them.
// `route` is the slot's route that the daemon's commands write (absent
// while not `present`), `before` and `after` the routes that stand beside
// it in the dump. Follow() sets `route` as an `ip route replace` command
// would leave it.
class FakeKernelRoutes : public KernelRoutes {
 public:
  FakeKernelRoutes() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~FakeKernelRoutes() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  FakeKernelRoutes(const FakeKernelRoutes&) = delete;
  FakeKernelRoutes& operator=(const FakeKernelRoutes&) = delete;

  Error Read(std::vector<KernelRoute>& out) override {
    ++reads;
    if (!read_error.empty()) return Error::New(read_error);
    out = before;
    if (route.present) out.push_back(route);
    out.insert(out.end(), after.begin(), after.end());
    return Error::None();
  }
  int LinkIndex(const std::string& name) override {
    auto it = link_indexes.find(name);
    return it == link_indexes.end() ? 0 : it->second;
  }
  int EventFd() const override { return fds_[0]; }
  Announced TakeEvents(const AnnouncementInterest& interest) override {
    char buf[64];
    bool any = false;
    while (read(fds_[0], buf, sizeof buf) > 0) any = true;
    last_interest = interest;
    Announced a;
    if (!any) return a;
    a.check = calls_for_check;
    a.linksGone.swap(links_gone);
    return a;
  }
  void Announce() {
    if (write(fds_[1], "x", 1) != 1) ADD_FAILURE() << "announce failed";
  }
  // As the kernel holds the route of `command`: each "nexthop dev N weight
  // W" a next hop, a lone one without its weight; "proto static", "src" and
  // "mtu" as given. Reads the words as the shell would read ShellQuote's
  // output.
  void Follow(const std::string& command) {
    std::vector<std::string> words(1);
    bool quoted = false;
    for (size_t i = 0; i < command.size(); ++i) {
      const char c = command[i];
      if (c == '\'') {
        quoted = !quoted;
      } else if (c == '\\' && !quoted && i + 1 < command.size()) {
        words.back() += command[++i];
      } else if (c == ' ' && !quoted) {
        words.emplace_back();
      } else {
        words.back() += c;
      }
    }
    route = KernelRoute();
    route.present = true;
    route.type = RouteType::kUnicast;
    route.protocol = kRouteProtocolStatic;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "src") route.prefsrc = words[i + 1];
      if (words[i] == "mtu" && !words[i + 1].empty() &&
          words[i + 1].find_first_not_of("0123456789") == std::string::npos)
        route.mtu = static_cast<uint32_t>(std::stoul(words[i + 1]));
    }
    for (size_t i = 0; i + 4 < words.size(); ++i) {
      if (words[i] == "nexthop" && words[i + 1] == "dev" &&
          words[i + 3] == "weight") {
        KernelHop& hop = route.hops.emplace_back();
        hop.dev = words[i + 2];
        hop.weight = std::stoll(words[i + 4]);
      }
    }
    if (route.hops.size() == 1) route.hops[0].weight.reset();
    for (KernelHop& hop : route.hops) {
      if (auto it = canonical.find(hop.dev); it != canonical.end())
        hop.dev = it->second;
      hop.ifindex = LinkIndex(hop.dev);
    }
    if (elsewhere) route = KernelRoute();
  }
  // A route of next hops "name:weight" ("name" alone: no weight), as the
  // daemon's command with the tests' settings (src 10.8.0.1, mtu 1200)
  // leaves it.
  static KernelRoute With(std::initializer_list<const char*> hops) {
    KernelRoute r;
    r.present = true;
    r.type = RouteType::kUnicast;
    r.protocol = kRouteProtocolStatic;
    r.prefsrc = "10.8.0.1";
    r.mtu = 1200;
    for (std::string h : hops) {
      KernelHop& hop = r.hops.emplace_back();
      const size_t colon = h.find(':');
      hop.dev = h.substr(0, colon);
      if (colon != std::string::npos)
        hop.weight = std::stoll(h.substr(colon + 1));
    }
    return r;
  }
  // A connected route of an address inside the subnet on `dev`.
  static KernelRoute Connected(const char* dev) {
    KernelRoute r;
    r.present = true;
    r.type = RouteType::kUnicast;
    r.protocol = kRouteProtocolKernel;
    r.hops.emplace_back().dev = dev;
    return r;
  }

  KernelRoute route;
  std::vector<KernelRoute> before, after;
  std::string read_error;  // non-empty: Read() fails with it
  bool calls_for_check = true;
  // Names the next announcement says were deleted.
  std::vector<std::string> links_gone;
  std::map<std::string, int> link_indexes;
  // Follow(): the name the kernel reports for a name given in the command
  // (an alternative name's canonical one).
  std::map<std::string, std::string> canonical;
  // Follow(): the command's route lands outside the slot (another prefix
  // or metric), so the slot keeps nothing of it.
  bool elsewhere = false;
  AnnouncementInterest last_interest;
  int reads = 0;

 private:
  int fds_[2] = {-1, -1};
};

// In process: the host as both probers see it. A command runner that
// answers the shell probes' commands for its tunnels as the host would,
// records every command and every route command apart, and fails the test
// on any other command; and for native probes a link reader, a WireGuard
// reader and a pinger that answer from the same tunnels, so one scripted
// host drives either prober to the same readings. The native side answers
// on the caller's thread: probes must run where the test runs.
class FakeProbeHost : public CommandRunner,
                      public LinkReader,
                      public Pinger,
                      public WireGuardReader {
 public:
  struct Tunnel {
    bool link = true;
    std::string addr = "10.1.0.2";
    std::string handshake;     // empty: a handshake 10 s before now
    std::string rtt_ms = "5";  // empty: no reply
  };

  CommandResult Run(const std::string& command, bool) override {
    commands.push_back(command);
    if (command.rfind("ip route replace ", 0) == 0) {
      route_commands.push_back(command);
      if (kernel != nullptr && route_result.err.ok()) kernel->Follow(command);
      return route_result;
    }
    for (auto& [name, t] : tunnels) {
      if (command == LinkCheckCommand(name))
        return t.link ? Ok() : Fail("exit status 1");
      if (command == AllowedIpsCommand(name))
        return Ok(t.addr.empty() ? "" : t.addr + "\n");
      if (command == HandshakeCommand(name)) {
        if (!t.handshake.empty()) return Ok(t.handshake);
        return Ok(std::to_string(clock->wall - 10) + "\n");
      }
      if (command == PingCommand(name, t.addr)) return Ok(t.rtt_ms + "\n");
    }
    ADD_FAILURE() << "unexpected command: " << command;
    return Fail("exit status 127");
  }

  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    for (const auto& [name, t] : tunnels) names.push_back(name);
    return names;
  }

  // The tunnel as `wg show <ifc> dump` shows it: one peer with the probe
  // address's lines as /32 allowed IPs; empty for a tunnel whose link is
  // missing.
  std::string ShowDump(const std::string& ifc) const {
    auto it = tunnels.find(ifc);
    if (it == tunnels.end() || !it->second.link) return "";
    const Tunnel& t = it->second;
    std::string allowed;
    for (std::string_view rest = t.addr; !rest.empty();) {
      const size_t nl = rest.find('\n');
      if (!allowed.empty()) allowed += ",";
      allowed += std::string(rest.substr(0, nl)) + "/32";
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    if (allowed.empty()) allowed = "(none)";
    const std::string handshake = t.handshake.empty()
                                      ? std::to_string(clock->wall - 10)
                                      : std::string(OutputText(t.handshake));
    return "PRIV\tPUB\t51820\toff\nPEER\t(none)\t(none)\t" + allowed + "\t" +
           handshake + "\t0\t0\toff\n";
  }
  LinkState Link(const std::string& ifc) override {
    auto it = tunnels.find(ifc);
    return it == tunnels.end() || !it->second.link ? LinkState::kMissing
                                                   : LinkState::kUp;
  }
  // The tunnel's entry as its dump above gives it.
  std::optional<WgDumpTunnel> Read(const std::string& ifc) override {
    wg_reads.push_back(ifc);
    const std::optional<WgDevice> dev = ParseWgShowDump(ShowDump(ifc));
    if (!dev) return std::nullopt;
    return TunnelFromDevice(*dev);
  }
  // The round trip of `rtt_ms` in whole microseconds, as ping would print
  // it; no answer while it is empty.
  std::optional<int64_t> Echo(const std::string& ifc, const IpAddress&,
                              std::chrono::milliseconds) override {
    echoes.push_back(ifc);
    auto it = tunnels.find(ifc);
    if (it == tunnels.end() || it->second.rtt_ms.empty()) return std::nullopt;
    const std::optional<double> ms = ParseMilliseconds(it->second.rtt_ms);
    if (!ms) return std::nullopt;
    return MeanMicroseconds(*ms, 1);
  }

  std::map<std::string, Tunnel> tunnels;
  // The tunnels the pinger was asked to echo through, in order.
  std::vector<std::string> echoes;
  // The tunnels whose WireGuard was read, in order.
  std::vector<std::string> wg_reads;
  std::vector<std::string> commands;
  std::vector<std::string> route_commands;
  CommandResult route_result;
  FakeClock* clock = nullptr;
  // When set, a route command that succeeds puts its route there.
  FakeKernelRoutes* kernel = nullptr;
};

// A link reader that answers from a set of existing interfaces, those in
// `down` administratively down.
class FakeLinkReader : public LinkReader {
 public:
  LinkState Link(const std::string& ifc) override {
    ++calls;
    if (std::find(links.begin(), links.end(), ifc) == links.end())
      return LinkState::kMissing;
    return std::find(down.begin(), down.end(), ifc) != down.end()
               ? LinkState::kDown
               : LinkState::kUp;
  }
  std::vector<std::string> links;
  std::vector<std::string> down;
  int calls = 0;
};

// A pinger that answers through `handler` (empty: no answer) and records
// each echo as "<ifc> <address>".
class FakePinger : public Pinger {
 public:
  using Handler = std::function<std::optional<int64_t>(const std::string& ifc,
                                                       const IpAddress& dst)>;
  std::optional<int64_t> Echo(const std::string& ifc, const IpAddress& dst,
                              std::chrono::milliseconds wait) override {
    char text[64] = "";
    inet_ntop(dst.v6 ? AF_INET6 : AF_INET, dst.bytes.data(), text, sizeof text);
    echoes.push_back(ifc + " " + text);
    waits.push_back(wait);
    return handler ? handler(ifc, dst) : std::nullopt;
  }
  Handler handler;
  std::vector<std::string> echoes;
  std::vector<std::chrono::milliseconds> waits;
};

// The host's own addresses as a test sets them (by their text as `ip`
// writes it); `unknown`: every lookup tells nothing. Lookups are counted.
class FakeLocalAddresses : public LocalAddresses {
 public:
  std::optional<bool> IsLocal(const IpAddress& addr) override {
    ++lookups;
    if (unknown) return std::nullopt;
    return std::find(addresses.begin(), addresses.end(), AddressText(addr)) !=
           addresses.end();
  }
  std::vector<std::string> addresses;
  bool unknown = false;
  int lookups = 0;
};

// A WireGuard reader that answers through `handler` (empty: nothing read)
// and records each tunnel read. Calls may come from several threads.
class FakeWireGuardReader : public WireGuardReader {
 public:
  using Handler =
      std::function<std::optional<WgDumpTunnel>(const std::string& ifc)>;
  std::optional<WgDumpTunnel> Read(const std::string& ifc) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.push_back(ifc);
    }
    return handler ? handler(ifc) : std::nullopt;
  }
  Handler handler;
  std::mutex mu;
  std::vector<std::string> reads;  // under mu
};

// A userspace WireGuard's control socket, <dir>/<ifc>.sock, served on a
// thread of its own: each request, read to its empty line, is answered with
// `answer` (set before the first connection), and the connection stays open
// for the next, as wireguard-go keeps it; with `silent` the request is read
// and nothing is answered, as a stopped process would. Requests and
// connections are counted.
class FakeUapiServer {
 public:
  // Answers every request on a connection, as wireguard-go does; with
  // `close_after_answer`, closes the connection after each answer instead.
  FakeUapiServer(const std::string& dir, const std::string& ifc,
                 std::string answer, bool silent = false,
                 bool close_after_answer = false)
      : answer_(std::move(answer)),
        silent_(silent),
        closeAfterAnswer_(close_after_answer) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path_ = dir + "/" + ifc + ".sock";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot serve " << path_;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // Stops serving: the socket's file goes, and every connection is closed.
  ~FakeUapiServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
    unlink(path_.c_str());
  }
  FakeUapiServer(const FakeUapiServer&) = delete;
  FakeUapiServer& operator=(const FakeUapiServer&) = delete;

  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    // Open connections and what each has sent that is not yet a request.
    std::vector<std::pair<int, std::string>> open;
    while (true) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      for (const auto& c : open) fds.push_back({c.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          open.emplace_back(c, std::string());
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = std::find_if(open.begin(), open.end(), [&](const auto& c) {
          return c.first == fds[i].fd;
        });
        char buf[256];
        const ssize_t n = read(it->first, buf, sizeof buf);
        bool done = n <= 0;
        if (n > 0) it->second.append(buf, static_cast<size_t>(n));
        for (size_t end;
             !done && (end = it->second.find("\n\n")) != std::string::npos;) {
          it->second.erase(0, end + 2);
          ++requests_;
          if (!silent_) (void)!write(it->first, answer_.data(), answer_.size());
          done = closeAfterAnswer_;
        }
        if (done) {
          close(it->first);
          open.erase(it);
        }
      }
    }
    for (const auto& c : open) close(c.first);
  }

  std::string answer_;
  bool silent_;
  bool closeAfterAnswer_;
  std::string path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Captures log lines for one scope.
class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSinkForTesting(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The messages of the captured lines (LogLineMessage).
  std::vector<std::string> messages();
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The message of each line of `output`, the daemon's standard output: a
// line that is not a log line is a test failure and kept whole.
inline std::vector<std::string> LogMessages(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    const size_t end = std::min(output.find('\n'), output.size() - 1);
    const std::string_view line = output.substr(0, end + 1);
    output.remove_prefix(end + 1);
    if (std::optional<std::string_view> m = LogLineMessage(line)) {
      out.emplace_back(*m);
    } else {
      ADD_FAILURE() << "not a log line: " << Bytes(line);
      out.emplace_back(line);
    }
  }
  return out;
}

inline std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  // Each captured line is one whole line as logged, even when its message
  // holds a line feed (a command's standard error).
  for (const std::string& l : lines()) {
    std::optional<std::string_view> m = LogLineMessage(l);
    EXPECT_TRUE(m.has_value()) << "not a log line: " << Bytes(l);
    out.emplace_back(m.value_or(l));
  }
  return out;
}

// A notifier that sends to `socket`, as the daemon's would with
// NOTIFY_SOCKET set to it.
inline Notifier NotifierTo(const std::string& socket) {
  ScopedEnv env("NOTIFY_SOCKET", socket);
  return Notifier::FromEnvironment();
}

// A netlink message as the kernel sends it: the header, the family's
// header `payload` and the attributes (type, value), each padded to four
// bytes.
inline std::string NetlinkMessage(
    uint16_t type, std::string_view payload,
    const std::vector<std::pair<uint16_t, std::string>>& attrs = {},
    uint16_t flags = 0, uint32_t seq = 0, uint32_t pid = 0) {
  auto pad = [](std::string& b) {
    while (b.size() % 4 != 0) b += '\0';
  };
  std::string body(payload);
  pad(body);
  for (const auto& [t, value] : attrs) {
    const uint16_t len = static_cast<uint16_t>(4 + value.size());
    body.append(reinterpret_cast<const char*>(&len), 2);
    body.append(reinterpret_cast<const char*>(&t), 2);
    body += value;
    pad(body);
  }
  nlmsghdr h = {};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
}

// The exit status of InOwnNetns's child when it could not have a network
// namespace (no root): the test is skipped.
inline constexpr int kNoNetns = 77;

// Runs `body` in a child process in a network namespace of its own, where a
// test makes and breaks interfaces without touching the host's; returns the
// child's exit status: what `body` returned, kNoNetns, or -1 when the child
// did not exit.
inline int InOwnNetns(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNetns);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs a shell command line, its output discarded; whether it succeeded.
inline bool ShellOk(const std::string& line) {
  return std::system(("(" + line + ") >/dev/null 2>&1").c_str()) == 0;
}

// The bytes of a plain value, for a message's payload.
template <typename T>
std::string BytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace lanefold::testing

#endif  // LANEFOLD_TESTS_FAKES_H_
