// Soak run of the real daemon binary against a fast fake host: `ip`, `wg`
// and `ping` are small /bin/sh scripts first on PATH that answer at once
// and count their calls, so the daemon runs its full per-cycle command
// load (five commands per tunnel) for as many commands as asked. One
// tunnel's ping fails for a while now and then, so the run also covers
// tunnels going down and up and the route being programmed again.
//
// While it runs, /proc/<pid>/stat, /proc/<pid>/status and /proc/<pid>/fd of
// the daemon are sampled: its own CPU against its children's, its peak and
// current resident memory, and its open descriptors.
//
// Descriptors must not grow at all: those at rest in the first `window`
// commands are compared with those in the last `window`. Memory is judged
// from a reference window that starts after a warm-up of `window` commands
// (the heap top, malloc's arenas and the stack settle there once) against
// the last window, and may grow by at most `slack_kb`: a few pages of
// one-time growth later on pass, while a leak of 16 bytes per command (each
// one at least a 32-byte heap chunk) adds more than that over the commands
// that lie between the two windows.
//
// Afterwards the command lines of a few healthy cycles are replayed through
// a bare posix_spawn + waitpid against the same fake host, which gives the
// ratio of caller CPU to children's CPU that no runner can beat here.
//
// Usage: lanefold_soak [--commands=N] [--tunnels=N] [--window=N]
//                      [--slack-kb=N] [--flap=SECONDS] [--floor-cycles=N]
//                      [--table=FILE] [--samples=FILE] [--binary=PATH]
//                      [--metrics] [--check]
// --metrics runs the daemon with LANEFOLD_METRICS_FILE set, so every cycle
// also writes the metrics file; with --check the file must then be there.
// --table writes tab-separated rows (figure, measured, goal, verdict) for
// bench/run.sh; --samples writes every /proc sample; --check makes the exit
// status 1 when memory or descriptors grew or the daemon did not run and stop
// cleanly. Timing and size figures are reported, never checked.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn_floor.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long commands = 10000;
  int tunnels = 16;
  long window = 1000;
  long slack_kb = 16;
  int flap_seconds = 20;
  int floor_cycles = 5;
  std::string binary = LANEFOLD_BINARY;
  std::string table;
  std::string samples;
  bool check = false;
  bool metrics = false;
};

struct Sample {
  long commands = 0;
  double seconds = 0;  // since the daemon was started
  long utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
  long vm_hwm_kb = 0, vm_rss_kb = 0, rss_anon_kb = 0, rss_file_kb = 0;
  int fds = 0;
  int threads = 0;
};

bool ParseFlag(const char* arg, const char* name, std::string* value) {
  const size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

void WriteFile(const std::string& path, const std::string& content,
               mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

std::string TunnelName(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "wg.t%02d", i);
  return buf;
}

std::string TunnelAddress(int i) {
  return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 2);
}

// Each script appends one letter per call to `calls` (l: link check,
// r: route replacement, a: allowed IPs, h: handshakes, p: ping), so the
// file's size is the number of commands the daemon has run against the
// host and its letters tell the kinds apart.
void WriteFakeHost(const std::string& d, int tunnels) {
  WriteFile(d + "/bin/ip",
            "#!/bin/sh\n"
            "d=" +
                d +
                "\n"
                "case \"$1 $2\" in\n"
                "'link show') printf l >> \"$d/calls\"; exit 0;;\n"
                "'route replace') printf r >> \"$d/calls\";"
                " echo \"ip $*\" >> \"$d/routes.log\"; exit 0;;\n"
                "esac\n"
                "exit 2\n",
            0755);
  std::string addr_cases, rtt_cases;
  for (int i = 0; i < tunnels; ++i) {
    addr_cases += TunnelName(i) + ") a=" + TunnelAddress(i) + ";;\n";
    char rtt[32];
    snprintf(rtt, sizeof rtt, "%d.%03d", 5 + 3 * i, 100 + 37 * i % 900);
    rtt_cases += TunnelName(i) + ") t=" + rtt + ";;\n";
  }
  const std::string now = std::to_string(time(nullptr));
  WriteFile(d + "/bin/wg",
            "#!/bin/sh\n"
            "d=" +
                d +
                "\n"
                "case \"$3\" in\n"
                "allowed-ips) printf a >> \"$d/calls\"\n"
                "  case \"$2\" in\n" +
                addr_cases +
                "*) exit 1;;\n  esac\n"
                "  printf 'KEY=\\t%s/32 10.8.0.0/16\\n' \"$a\";;\n"
                "latest-handshakes) printf h >> \"$d/calls\"\n"
                "  printf 'KEY=\\t%s\\n' " +
                now +
                ";;\n"
                "*) exit 1;;\n"
                "esac\n",
            0755);
  // ping -n -I IFC -c1 -W 1 ADDR
  WriteFile(d + "/bin/ping",
            "#!/bin/sh\n"
            "d=" +
                d +
                "\n"
                "printf p >> \"$d/calls\"\n"
                "[ -e \"$d/down.$3\" ] && exit 1\n"
                "case \"$3\" in\n" +
                rtt_cases +
                "*) exit 1;;\n"
                "esac\n"
                "echo \"64 bytes from $7: icmp_seq=1 ttl=64 time=$t ms\"\n",
            0755);
}

pid_t Spawn(const std::string& binary, const std::vector<std::string>& env,
            const std::string& log_path) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // Only what the daemon opens itself should show in its descriptor table.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s: %s\n", binary.c_str(), strerror(rc));
    return -1;
  }
  return pid;
}

bool ReadStat(pid_t pid, Sample* s) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream in(text.substr(paren + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string tok; in >> tok;) f.push_back(tok);
  if (f.size() < 15) return false;
  s->utime = std::stol(f[11]);
  s->stime = std::stol(f[12]);
  s->cutime = std::stol(f[13]);
  s->cstime = std::stol(f[14]);
  return true;
}

bool ReadStatus(pid_t pid, Sample* s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    long v = 0;
    if (sscanf(line.c_str(), "VmHWM: %ld", &v) == 1)
      s->vm_hwm_kb = v, any = true;
    if (sscanf(line.c_str(), "VmRSS: %ld", &v) == 1) s->vm_rss_kb = v;
    if (sscanf(line.c_str(), "RssAnon: %ld", &v) == 1) s->rss_anon_kb = v;
    if (sscanf(line.c_str(), "RssFile: %ld", &v) == 1) s->rss_file_kb = v;
    if (sscanf(line.c_str(), "Threads: %ld", &v) == 1)
      s->threads = static_cast<int>(v);
  }
  return any;
}

int CountFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::string FdTargets(pid_t pid) {
  std::string out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    names.push_back(e.path().filename().string() + "->" + target);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) {
              return std::stoi(a) < std::stoi(b);
            });
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Waits for `pid` to exit for up to `seconds`; its wait status, or -1.
int WaitExit(pid_t pid, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Peak resident memory of a C++ program that does nothing, for reference.
long BareProgramHwmKb(const std::string& binary) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ready[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, ready[0]);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    return -1;
  }
  char c;
  long kb = -1;
  if (read(ready[0], &c, 1) == 1) {  // main() has run
    Sample s;
    if (ReadStatus(pid, &s)) kb = s.vm_hwm_kb;
  }
  close(ready[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return kb;
}

double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ChildrenCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) +
           static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct FloorFigures {
  long commands = 0;
  double caller_cpu = 0;    // seconds
  double children_cpu = 0;  // seconds
};

// Runs the command lines of `cycles` daemon cycles (all tunnels healthy)
// through SpawnFloor against the same fake host, back to back: the ratio of
// the caller's CPU to its children's that no runner can go below here.
FloorFigures ReplayFloor(int tunnels, int cycles,
                         const std::vector<std::string>& env) {
  std::vector<std::string> lines;
  for (int i = 0; i < tunnels; ++i) {
    const std::string ifc = TunnelName(i);
    lines.push_back(lanefold::LinkCheckCommand(ifc));
    lines.push_back(lanefold::AllowedIpsCommand(ifc));
    lines.push_back(lanefold::HandshakeCommand(ifc));
    const std::string ping = lanefold::PingCommand(ifc, TunnelAddress(i));
    lines.push_back(ping);
    lines.push_back(ping);
  }
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  FloorFigures f;
  const double cpu0 = ThreadCpuSeconds();
  const double children0 = ChildrenCpuSeconds();
  for (int c = 0; c < cycles; ++c) {
    for (const std::string& line : lines)
      lanefold::bench::SpawnFloor(line.c_str(), envp.data());
  }
  f.caller_cpu = ThreadCpuSeconds() - cpu0;
  f.children_cpu = ChildrenCpuSeconds() - children0;
  f.commands = static_cast<long>(lines.size()) * cycles;
  return f;
}

// Memory is compared at rest: while a command is under way the pages its
// posix_spawn stack touches count in the daemon's resident set, so a sample
// taken mid-command can read one page more. A sample is at rest when the
// daemon holds no more descriptors than its fewest in the window (no pipe
// open).
struct WindowStats {
  long max_rss = 0, max_anon = 0;  // at rest
  int min_fds = 1 << 30, max_fds = 0;
  int samples = 0;
};

WindowStats Window(const std::vector<Sample>& samples, long from, long to) {
  WindowStats w;
  auto in_window = [&](const Sample& s) {
    return s.commands >= from && s.commands <= to;
  };
  for (const Sample& s : samples) {
    if (!in_window(s)) continue;
    ++w.samples;
    w.min_fds = std::min(w.min_fds, s.fds);
    w.max_fds = std::max(w.max_fds, s.fds);
  }
  for (const Sample& s : samples) {
    if (!in_window(s) || s.fds != w.min_fds) continue;
    w.max_rss = std::max(w.max_rss, s.vm_rss_kb);
    w.max_anon = std::max(w.max_anon, s.rss_anon_kb);
  }
  return w;
}

std::string Grouped(long v) {
  const std::string digits = std::to_string(v);
  std::string s;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') s += ',';
    s += digits[i];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "--commands", &v)) {
      opt.commands = std::stol(v);
    } else if (ParseFlag(argv[i], "--tunnels", &v)) {
      opt.tunnels = std::stoi(v);
    } else if (ParseFlag(argv[i], "--window", &v)) {
      opt.window = std::stol(v);
    } else if (ParseFlag(argv[i], "--slack-kb", &v)) {
      opt.slack_kb = std::stol(v);
    } else if (ParseFlag(argv[i], "--flap", &v)) {
      opt.flap_seconds = std::stoi(v);
    } else if (ParseFlag(argv[i], "--table", &v)) {
      opt.table = v;
    } else if (ParseFlag(argv[i], "--binary", &v)) {
      opt.binary = v;
    } else if (ParseFlag(argv[i], "--samples", &v)) {
      opt.samples = v;
    } else if (ParseFlag(argv[i], "--floor-cycles", &v)) {
      opt.floor_cycles = std::stoi(v);
    } else if (strcmp(argv[i], "--metrics") == 0) {
      opt.metrics = true;
    } else if (strcmp(argv[i], "--check") == 0) {
      opt.check = true;
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Warm-up, reference window, at least one window in between, last window.
  if (opt.commands < 4 * opt.window) {
    fprintf(stderr, "--commands must be at least four times --window\n");
    return 2;
  }

  char tmpl[] = "/tmp/lanefold-soak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const std::string d = tmpl;
  mkdir((d + "/bin").c_str(), 0755);
  mkdir((d + "/etc").c_str(), 0755);
  WriteFakeHost(d, opt.tunnels);
  for (int i = 0; i < opt.tunnels; ++i)
    WriteFile(d + "/etc/" + TunnelName(i) + ".conf", "");
  WriteFile(d + "/calls", "");

  std::vector<std::string> env = {
      "WIREGUARD_SUBNET=10.8.0.0/16",
      "WIREGUARD_PRIVATE_IP=10.8.0.1",
      "WIREGUARD_ETC_DIR=" + d + "/etc",
      "WIREGUARD_QUICK_RELOAD_PATH=/bin/true",
      "PATH=" + d + "/bin:/usr/bin:/bin",
  };
  const std::string metrics_file = d + "/textfile/lanefold.prom";
  if (opt.metrics) {
    mkdir((d + "/textfile").c_str(), 0755);
    env.push_back("LANEFOLD_METRICS_FILE=" + metrics_file);
  }
  const std::string calls = d + "/calls";
  const auto start = Clock::now();
  const pid_t pid = Spawn(opt.binary, env, d + "/daemon.log");
  if (pid < 0) return 2;

  // At most 80 commands a second with instant commands, about 40 on a quiet
  // machine of two cores; a busy one can take ten times as long, and the
  // check needs all the commands, so give up only well past that.
  const double limit_seconds = 60.0 + static_cast<double>(opt.commands) / 4;
  const std::string flap_file = d + "/down." + TunnelName(0);
  bool flapped = false;
  auto next_flap = start + std::chrono::seconds(opt.flap_seconds);
  std::vector<Sample> samples;
  std::string first_fds, last_fds;
  bool daemon_died = false;
  while (true) {
    Sample s;
    s.commands = FileSize(calls);
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ReadStat(pid, &s) || !ReadStatus(pid, &s)) {
      daemon_died = true;
      break;
    }
    s.fds = CountFds(pid);
    samples.push_back(s);
    if (first_fds.empty() && s.commands > 0) first_fds = FdTargets(pid);
    if (s.commands >= opt.commands || s.seconds > limit_seconds) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      daemon_died = true;
      break;
    }
    if (opt.flap_seconds > 0 && Clock::now() >= next_flap) {
      if (flapped) {
        unlink(flap_file.c_str());
      } else {
        WriteFile(flap_file, "");
      }
      flapped = !flapped;
      next_flap += std::chrono::seconds(opt.flap_seconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = -1;
  if (!daemon_died) {
    last_fds = FdTargets(pid);
    kill(pid, SIGTERM);
    status = WaitExit(pid, 30);
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  const std::string letters = ReadFile(calls);
  auto count = [&](char c) {
    return static_cast<long>(std::count(letters.begin(), letters.end(), c));
  };
  const long total = static_cast<long>(letters.size());
  const long link_checks = count('l');
  const long route_changes = count('r');
  const Sample last = samples.empty() ? Sample() : samples.back();
  const long cycles = opt.tunnels > 0 ? link_checks / opt.tunnels : 0;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double own_cpu = static_cast<double>(last.utime + last.stime) / hz;
  const double child_cpu = static_cast<double>(last.cutime + last.cstime) / hz;
  const double cpu_pct = child_cpu > 0 ? 100.0 * own_cpu / child_cpu : 0;
  const long peak_kb = last.vm_hwm_kb;
  const long bare_kb = BareProgramHwmKb(LANEFOLD_BARE_BINARY);
  unlink(flap_file.c_str());
  const FloorFigures floor =
      opt.floor_cycles > 0 ? ReplayFloor(opt.tunnels, opt.floor_cycles, env)
                           : FloorFigures();
  const double floor_pct = floor.children_cpu > 0
                               ? 100.0 * floor.caller_cpu / floor.children_cpu
                               : 0;
  const double own_per_command_us = total > 0 ? 1e6 * own_cpu / total : 0;
  const double floor_per_command_us =
      floor.commands > 0 ? 1e6 * floor.caller_cpu / floor.commands : 0;
  // The first window starts with the first probe command: by then the
  // daemon has set itself up. It is the reference for descriptors, which
  // settle at once; memory is compared from the window after it.
  const WindowStats first = Window(samples, 1, opt.window);
  const WindowStats warm = Window(samples, opt.window, 2 * opt.window);
  const WindowStats tail =
      Window(samples, last.commands - opt.window, last.commands);
  const bool ran_enough = !daemon_died && last.commands >= opt.commands;
  const bool clean_stop =
      status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Anonymous memory only: file-backed pages of code first run late (the
  // route programming path, say) are not a leak.
  const long growth_kb = tail.max_anon - warm.max_anon;
  const long leak_commands = last.commands - opt.window - 2 * opt.window;
  const bool memory_flat =
      warm.samples > 0 && tail.samples > 0 && growth_kb <= opt.slack_kb;
  const bool fds_flat =
      first.samples > 0 && tail.samples > 0 && tail.min_fds <= first.min_fds;
  const long metrics_bytes = opt.metrics ? FileSize(metrics_file) : 0;
  const bool metrics_ok = !opt.metrics || metrics_bytes > 0;
  const double mean_cycle = cycles > 0 ? last.seconds / cycles : 0;
  const double per_command_ms =
      total > 0 ? 1000.0 * (last.seconds - cycles * 1.0) / total : 0;

  printf(
      "soak: %ld commands (%ld link checks, %ld route changes) in %.1f s, "
      "%ld cycles, %d tunnels, threads %d\n",
      total, link_checks, route_changes, last.seconds, cycles, opt.tunnels,
      last.threads);
  if (opt.metrics)
    printf("soak: metrics file written every cycle: %ld bytes at the end\n",
           metrics_bytes);
  printf(
      "soak: daemon CPU %.2f s (user %.2f, system %.2f), children %.2f s: "
      "%.3f %%\n",
      own_cpu, last.utime / hz, last.stime / hz, child_cpu, cpu_pct);
  if (floor.commands > 0)
    printf(
        "soak: bare spawns of the same %ld commands: caller CPU %.2f s, "
        "children %.2f s: %.3f %%; per command: daemon %.0f us, bare %.0f "
        "us\n",
        floor.commands, floor.caller_cpu, floor.children_cpu, floor_pct,
        own_per_command_us, floor_per_command_us);
  printf(
      "soak: VmHWM %ld kB, VmRSS %ld kB, RssAnon %ld kB, RssFile %ld kB; "
      "bare C++ program VmHWM %ld kB\n",
      peak_kb, last.vm_rss_kb, last.rss_anon_kb, last.rss_file_kb, bare_kb);
  printf(
      "soak: first %ld commands: %d samples, at rest VmRSS max %ld kB, "
      "RssAnon max %ld kB, fds %d..%d\n",
      opt.window, first.samples, first.max_rss, first.max_anon, first.min_fds,
      first.max_fds);
  printf(
      "soak: commands %ld..%ld (after warm-up): %d samples, at rest VmRSS "
      "max %ld kB, RssAnon max %ld kB, fds %d..%d\n",
      opt.window, 2 * opt.window, warm.samples, warm.max_rss, warm.max_anon,
      warm.min_fds, warm.max_fds);
  printf(
      "soak: last %ld commands: %d samples, at rest VmRSS max %ld kB, "
      "RssAnon max %ld kB, fds %d..%d\n",
      opt.window, tail.samples, tail.max_rss, tail.max_anon, tail.min_fds,
      tail.max_fds);
  printf(
      "soak: anonymous memory grew %ld kB over %ld commands (allowed %ld kB; "
      "a leak of 16 B per command would add at least %ld kB)\n",
      growth_kb, leak_commands, opt.slack_kb, leak_commands * 32 / 1024);
  printf("soak: fds at start: %s\nsoak: fds at end:   %s\n", first_fds.c_str(),
         last_fds.c_str());
  printf("soak: daemon %s; memory %s; descriptors %s\n",
         clean_stop ? "stopped cleanly" : "did NOT stop cleanly",
         memory_flat ? "flat" : "GREW", fds_flat ? "flat" : "GREW");
  if (!clean_stop || daemon_died) {
    printf("soak: daemon log:\n%s\n", ReadFile(d + "/daemon.log").c_str());
  }

  if (!opt.table.empty()) {
    FILE* out = fopen(opt.table.c_str(), "w");
    if (out != nullptr) {
      auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
      fprintf(out,
              "Soak: commands against a fake host\t%s commands, %d tunnels, "
              "%ld cycles in %.0f s, %ld route changes\t≥ %s\t%s\n",
              Grouped(total).c_str(), opt.tunnels, cycles, last.seconds,
              route_changes, Grouped(opt.commands).c_str(),
              verdict(ran_enough && clean_stop));
      fprintf(out,
              "Soak: cycle length\t%.3f s = 1 s + %ld commands × %.2f ms\t"
              "–\t–\n",
              mean_cycle, cycles > 0 ? total / cycles : 0, per_command_ms);
      fprintf(out,
              "Soak: daemon CPU / children's CPU\t%.2f s / %.1f s = %.2f %% "
              "(bare spawns of the same commands: %.2f %%)\t< 1 %%\t%s\n",
              own_cpu, child_cpu, cpu_pct, floor_pct, verdict(cpu_pct < 1.0));
      fprintf(out,
              "Soak: daemon CPU per command\t%.0f µs (bare spawn: %.0f µs)"
              "\t–\t–\n",
              own_per_command_us, floor_per_command_us);
      fprintf(out,
              "Soak: peak RSS (VmHWM)\t%.2f MiB, at the end %ld kB mapped "
              "files + %ld kB anonymous (bare C++ program: %.2f MiB)"
              "\t≤ 4 MiB\t%s\n",
              peak_kb / 1024.0, last.rss_file_kb, last.rss_anon_kb,
              bare_kb / 1024.0, verdict(peak_kb <= 4096));
      fprintf(out,
              "Soak: RSS at rest, after warm-up vs last %s commands\t%ld kB "
              "vs %ld kB (anon %ld vs %ld kB)\tanon growth ≤ %ld kB\t%s\n",
              Grouped(opt.window).c_str(), warm.max_rss, tail.max_rss,
              warm.max_anon, tail.max_anon, opt.slack_kb, verdict(memory_flat));
      fprintf(out,
              "Soak: open fds, first vs last %s commands\t%d vs %d at rest "
              "(%d vs %d during a command)\tno growth\t%s\n",
              Grouped(opt.window).c_str(), first.min_fds, tail.min_fds,
              first.max_fds, tail.max_fds, verdict(fds_flat));
      fclose(out);
    }
  }

  if (!opt.samples.empty()) {
    FILE* out = fopen(opt.samples.c_str(), "w");
    if (out != nullptr) {
      fprintf(out,
              "commands\tseconds\tutime\tstime\tcutime\tcstime\tVmHWM\t"
              "VmRSS\tRssAnon\tfds\n");
      for (const Sample& x : samples) {
        fprintf(out, "%ld\t%.2f\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%d\n",
                x.commands, x.seconds, x.utime, x.stime, x.cutime, x.cstime,
                x.vm_hwm_kb, x.vm_rss_kb, x.rss_anon_kb, x.fds);
      }
      fclose(out);
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(d, ec);
  if (opt.check)
    return ran_enough && clean_stop && memory_flat && fds_flat && metrics_ok
               ? 0
               : 1;
  return daemon_died ? 1 : 0;
}
