// lanefold_flows: many long-lived UDP flows, and where each one arrives, so
// that the lab can tell which tunnel carries every flow. A flow is one UDP
// socket with a source port of its own; the route's hash puts it on one
// tunnel, and the receiver behind each tunnel records the flows it sees by
// source port.
//
//   lanefold_flows send --from IP --to IP:PORT --flows N --first-port P
//                       --interval-ms M
//     binds N sockets to IP, source ports P to P+N-1, connects them to the
//     destination and sends one small datagram on each every M ms until
//     SIGINT or SIGTERM; "ready" on stdout once every socket is bound. A
//     send that fails (no route for a moment, a full queue) is passed over:
//     the flow goes on at the next round.
//   lanefold_flows recv --port PORT --out FILE --every-ms M
//     receives on PORT (any address) and every M ms replaces FILE (written
//     beside it, then renamed) with "now <ms>" and one line per source port
//     seen: "<port> <last ms> <count>", the times on CLOCK_MONOTONIC in
//     milliseconds, which every network namespace shares, so the files of
//     several receivers compare; "ready" on stdout once bound.
//
// Both end with status 0 on SIGINT or SIGTERM, 2 on a usage error, 1 when a
// socket cannot be set up. Single-threaded: one poll loop and a signalfd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::optional<long> Number(const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
    return std::nullopt;
  return v;
}

std::optional<sockaddr_in> Address(const std::string& ip, long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// A signalfd for SIGINT and SIGTERM, which are blocked; -1 on failure.
int StopSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return -1;
  return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

int Usage() {
  fprintf(stderr,
          "usage: lanefold_flows send --from IP --to IP:PORT --flows N "
          "--first-port P --interval-ms M\n"
          "       lanefold_flows recv --port PORT --out FILE --every-ms M\n");
  return 2;
}

int Send(const std::map<std::string, std::string>& opt) {
  if (!opt.count("--from") || !opt.count("--to") || !opt.count("--flows") ||
      !opt.count("--first-port") || !opt.count("--interval-ms"))
    return Usage();
  const std::string to = opt.at("--to");
  const size_t colon = to.rfind(':');
  const std::optional<long> flows = Number(opt.at("--flows").c_str(), 1, 5000);
  const std::optional<long> first =
      Number(opt.at("--first-port").c_str(), 1, 65535);
  const std::optional<long> every =
      Number(opt.at("--interval-ms").c_str(), 1, 60000);
  if (colon == std::string::npos || !flows || !first || !every ||
      *first + *flows - 1 > 65535)
    return Usage();
  const std::optional<long> port = Number(to.c_str() + colon + 1, 1, 65535);
  if (!port) return Usage();
  const std::optional<sockaddr_in> dst = Address(to.substr(0, colon), *port);
  if (!dst) return Usage();
  const int stop = StopSignals();
  if (stop < 0) return 1;
  std::vector<int> socks;
  for (long i = 0; i < *flows; ++i) {
    const std::optional<sockaddr_in> src =
        Address(opt.at("--from"), *first + i);
    if (!src) return Usage();
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&*src), sizeof *src) != 0) {
      perror("lanefold_flows: bind");
      return 1;
    }
    socks.push_back(s);
  }
  printf("ready\n");
  fflush(stdout);
  uint32_t seq = 0;
  int64_t next = NowMs();
  while (true) {
    const int64_t now = NowMs();
    if (now >= next) {
      for (size_t i = 0; i < socks.size(); ++i) {
        const uint32_t payload[2] = {htonl(static_cast<uint32_t>(i)),
                                     htonl(seq)};
        // Unconnected: a moment without a route must not leave the socket
        // with an error that a connect() would keep.
        (void)sendto(socks[i], payload, sizeof payload, MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&*dst), sizeof *dst);
      }
      ++seq;
      next += *every;
      if (next < now) next = now + *every;
    }
    pollfd p = {stop, POLLIN, 0};
    const int wait = static_cast<int>(std::max<int64_t>(0, next - NowMs()));
    if (poll(&p, 1, wait) > 0) return 0;
  }
}

int Receive(const std::map<std::string, std::string>& opt) {
  if (!opt.count("--port") || !opt.count("--out") || !opt.count("--every-ms"))
    return Usage();
  const std::optional<long> port = Number(opt.at("--port").c_str(), 1, 65535);
  const std::optional<long> every =
      Number(opt.at("--every-ms").c_str(), 10, 60000);
  if (!port || !every) return Usage();
  const std::string out = opt.at("--out");
  const int stop = StopSignals();
  if (stop < 0) return 1;
  const std::optional<sockaddr_in> any = Address("0.0.0.0", *port);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&*any), sizeof *any) != 0) {
    perror("lanefold_flows: bind");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  struct Seen {
    int64_t last = 0;
    uint64_t count = 0;
  };
  std::map<uint16_t, Seen> seen;
  int64_t next = NowMs();
  while (true) {
    const int64_t now = NowMs();
    if (now >= next) {
      const std::string tmp = out + ".new";
      if (FILE* f = fopen(tmp.c_str(), "w")) {
        fprintf(f, "now %lld\n", static_cast<long long>(now));
        for (const auto& [p, s] : seen)
          fprintf(f, "%u %lld %llu\n", p, static_cast<long long>(s.last),
                  static_cast<unsigned long long>(s.count));
        if (fclose(f) == 0) rename(tmp.c_str(), out.c_str());
      }
      next = now + *every;
    }
    pollfd p[2] = {{stop, POLLIN, 0}, {s, POLLIN, 0}};
    const int wait = static_cast<int>(std::max<int64_t>(0, next - NowMs()));
    if (poll(p, 2, wait) <= 0) continue;
    if (p[0].revents != 0) return 0;
    while (true) {
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(s, buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      Seen& f = seen[ntohs(from.sin_port)];
      f.last = NowMs();
      ++f.count;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 2 != 0) return Usage();
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  const std::string mode = argv[1];
  if (mode == "send") return Send(opt);
  if (mode == "recv") return Receive(opt);
  return Usage();
}
