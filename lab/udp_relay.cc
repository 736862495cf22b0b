// lanefold_relay: the lab's stand-in for a slow or broken network path. It
// sits between a WireGuard endpoint on the gateway side ("front") and the
// peer's endpoint ("back"), and forwards every datagram after a fixed delay,
// in both directions, so a tunnel gets a round-trip time of about twice that
// delay without netem. SIGUSR1 cuts the path (everything received or still
// queued is dropped), SIGUSR2 heals it, SIGINT/SIGTERM end the relay with
// status 0. Each state change is acknowledged by one line on stdout ("ready",
// "cut", "healed") so scripts can wait for it instead of sleeping.
//
// Single-threaded: one ppoll() loop over the two sockets and a signalfd; the
// queue is FIFO because every datagram gets the same delay.
//
// Usage: lanefold_relay --front IP:PORT --back IP:PORT --peer IP:PORT
//                       --delay-us N [--cut]
//   --front  address the gateway-side WireGuard sends to; replies go back to
//            the last address a datagram came from on this socket
//   --back   local address the peer sees as the gateway's endpoint
//   --peer   the peer's WireGuard endpoint; only its datagrams are accepted
//   --delay-us  one-way delay added to each datagram, in microseconds
//   --cut    start cut
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanefold {
namespace {

// Bounds the memory a flood can pin while the delay holds datagrams back.
constexpr size_t kMaxQueued = 8192;
constexpr size_t kMaxDatagram = 65536;

struct Options {
  sockaddr_in front{};
  sockaddr_in back{};
  sockaddr_in peer{};
  int64_t delay_ns = 0;
  bool cut = false;
};

enum class Direction { kToPeer, kToFront };

struct Datagram {
  int64_t due_ns;
  Direction direction;
  std::vector<uint8_t> bytes;
};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<sockaddr_in> ParseEndpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string port_text(text.substr(colon + 1));
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || errno != 0 || port < 0 ||
      port > 65535) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return std::nullopt;
  }
  return addr;
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void Say(const char* line) {
  // One write per line; stdout may be a file that a script polls.
  std::string text(line);
  text += '\n';
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
    // Nobody left to tell; the relay keeps working.
  }
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lanefold_relay: %s\nusage: lanefold_relay --front IP:PORT "
               "--back IP:PORT --peer IP:PORT --delay-us N [--cut]\n",
               why);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options opts;
  bool have_front = false, have_back = false, have_peer = false;
  bool have_delay = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--cut") {
      opts.cut = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value");
    std::string_view value = argv[++i];
    if (arg == "--front" || arg == "--back" || arg == "--peer") {
      std::optional<sockaddr_in> addr = ParseEndpoint(value);
      if (!addr) Usage("bad endpoint (want IPv4:PORT)");
      if (arg == "--front") {
        opts.front = *addr;
        have_front = true;
      } else if (arg == "--back") {
        opts.back = *addr;
        have_back = true;
      } else {
        opts.peer = *addr;
        have_peer = true;
      }
    } else if (arg == "--delay-us") {
      std::string text(value);
      char* end = nullptr;
      errno = 0;
      long long us = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || us < 0 ||
          us > 60LL * 1000 * 1000) {
        Usage("bad --delay-us (0..60000000)");
      }
      opts.delay_ns = us * 1000;
      have_delay = true;
    } else {
      Usage("unknown option");
    }
  }
  if (!have_front || !have_back || !have_peer || !have_delay) {
    Usage("--front, --back, --peer and --delay-us are required");
  }
  return opts;
}

int BindUdp(const sockaddr_in& addr, const char* what) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "lanefold_relay: socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "lanefold_relay: bind %s: %s\n", what,
                 std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

class Relay {
 public:
  Relay(const Options& opts, int front_fd, int back_fd)
      : opts_(opts), front_fd_(front_fd), back_fd_(back_fd), cut_(opts.cut) {}

  void SetCut(bool cut) {
    cut_ = cut;
    if (cut_) queue_.clear();
    Say(cut_ ? "cut" : "healed");
  }

  // Drains one socket; datagrams from unexpected senders on the back side
  // are ignored so stray traffic cannot be injected towards the gateway.
  void Receive(int fd) {
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(fd, buffer_.data(), buffer_.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;  // EAGAIN, or an ICMP error surfaced; both harmless.
      Direction direction;
      if (fd == front_fd_) {
        front_client_ = from;
        direction = Direction::kToPeer;
      } else {
        if (!SameEndpoint(from, opts_.peer)) continue;
        direction = Direction::kToFront;
      }
      if (cut_ || queue_.size() >= kMaxQueued) continue;
      queue_.push_back(
          Datagram{NowNs() + opts_.delay_ns, direction,
                   std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + n)});
    }
  }

  void SendDue() {
    int64_t now = NowNs();
    while (!queue_.empty() && queue_.front().due_ns <= now) {
      const Datagram& d = queue_.front();
      if (d.direction == Direction::kToPeer) {
        SendTo(back_fd_, opts_.peer, d.bytes);
      } else if (front_client_) {
        SendTo(front_fd_, *front_client_, d.bytes);
      }
      queue_.pop_front();
    }
  }

  // ppoll timeout until the oldest datagram is due; null means wait forever.
  const timespec* Timeout(timespec* storage) const {
    if (queue_.empty()) return nullptr;
    int64_t wait = queue_.front().due_ns - NowNs();
    if (wait < 0) wait = 0;
    storage->tv_sec = wait / 1000000000;
    storage->tv_nsec = wait % 1000000000;
    return storage;
  }

 private:
  static void SendTo(int fd, const sockaddr_in& to,
                     const std::vector<uint8_t>& bytes) {
    // A full socket buffer or an unreachable peer loses the datagram, as a
    // real path would.
    sendto(fd, bytes.data(), bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  Options opts_;
  int front_fd_;
  int back_fd_;
  bool cut_;
  std::optional<sockaddr_in> front_client_;
  std::deque<Datagram> queue_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxDatagram);
};

int Main(int argc, char** argv) {
  Options opts = ParseArgs(argc, argv);

  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&mask, sig);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) {
    std::fprintf(stderr, "lanefold_relay: sigprocmask: %s\n",
                 std::strerror(errno));
    return 1;
  }
  int sig_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig_fd < 0) {
    std::fprintf(stderr, "lanefold_relay: signalfd: %s\n",
                 std::strerror(errno));
    return 1;
  }

  int front_fd = BindUdp(opts.front, "--front");
  int back_fd = BindUdp(opts.back, "--back");
  Relay relay(opts, front_fd, back_fd);
  Say(opts.cut ? "ready cut" : "ready");

  for (;;) {
    pollfd fds[3] = {
        {sig_fd, POLLIN, 0}, {front_fd, POLLIN, 0}, {back_fd, POLLIN, 0}};
    timespec storage{};
    int n = ppoll(fds, 3, relay.Timeout(&storage), nullptr);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "lanefold_relay: ppoll: %s\n", std::strerror(errno));
      return 1;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      while (read(sig_fd, &info, sizeof(info)) == sizeof(info)) {
        switch (info.ssi_signo) {
          case SIGUSR1:
            relay.SetCut(true);
            break;
          case SIGUSR2:
            relay.SetCut(false);
            break;
          default:
            return 0;
        }
      }
    }
    if (n > 0 && (fds[1].revents & POLLIN)) relay.Receive(front_fd);
    if (n > 0 && (fds[2].revents & POLLIN)) relay.Receive(back_fd);
    relay.SendDue();
  }
}

}  // namespace
}  // namespace lanefold

int main(int argc, char** argv) { return lanefold::Main(argc, argv); }
