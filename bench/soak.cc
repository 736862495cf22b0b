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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.h"
#include "spawn_floor.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
using lanefold::testing::DaemonProcess;
using lanefold::testing::EnvBlock;
using lanefold::testing::FakeHost;
using lanefold::testing::FakeTunnel;
using lanefold::testing::Launch;
using lanefold::testing::ReadFile;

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

// Reads the command line into `opt`; false, once it has said why, when the
// command line is wrong.
bool ParseOptions(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "--commands", &v)) {
      opt->commands = std::stol(v);
    } else if (ParseFlag(argv[i], "--tunnels", &v)) {
      opt->tunnels = std::stoi(v);
    } else if (ParseFlag(argv[i], "--window", &v)) {
      opt->window = std::stol(v);
    } else if (ParseFlag(argv[i], "--slack-kb", &v)) {
      opt->slack_kb = std::stol(v);
    } else if (ParseFlag(argv[i], "--flap", &v)) {
      opt->flap_seconds = std::stoi(v);
    } else if (ParseFlag(argv[i], "--table", &v)) {
      opt->table = v;
    } else if (ParseFlag(argv[i], "--binary", &v)) {
      opt->binary = v;
    } else if (ParseFlag(argv[i], "--samples", &v)) {
      opt->samples = v;
    } else if (ParseFlag(argv[i], "--floor-cycles", &v)) {
      opt->floor_cycles = std::stoi(v);
    } else if (strcmp(argv[i], "--metrics") == 0) {
      opt->metrics = true;
    } else if (strcmp(argv[i], "--check") == 0) {
      opt->check = true;
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  // Warm-up, reference window, at least one window in between, last window.
  if (opt->commands < 4 * opt->window) {
    fprintf(stderr, "--commands must be at least four times --window\n");
    return false;
  }
  return true;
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

// The fake host in `dir` with `tunnels` tunnels, each answering at its own
// round-trip time. It counts the commands (its file calls), and its
// handshakes cost nothing.
FakeHost WriteHost(const std::string& dir, int tunnels) {
  const FakeHost host{
      .dir = dir, .count_calls = true, .fixed_handshakes = true};
  std::vector<FakeTunnel> fakes;
  for (int i = 0; i < tunnels; ++i) {
    char rtt[32];
    snprintf(rtt, sizeof rtt, "%d.%03d", 5 + 3 * i, 100 + 37 * i % 900);
    fakes.push_back({TunnelName(i), TunnelAddress(i), rtt});
  }
  host.Write(fakes);
  return host;
}

std::string MetricsFile(const FakeHost& host) {
  return host.File("textfile/lanefold.prom");
}

// The daemon's environment: the host's settings, a reload command that does
// nothing, and with --metrics the metrics file.
Env DaemonEnv(const FakeHost& host, const Options& opt) {
  Env env = host.Env();
  env["WIREGUARD_QUICK_RELOAD_PATH"] = "/bin/true";
  // glibc's per-thread cache keeps up to seven freed chunks of each size
  // class out of its free lists, and counts them as in use: as rarer paths
  // (a tunnel going down, a route programmed) free chunks of new sizes, the
  // cache fills towards its bound of some hundred kB and touches pages that
  // read as 20-30 kB of growth over the run, with a live heap that stays
  // flat. Without the cache, what grows here is what the daemon keeps.
  env["GLIBC_TUNABLES"] = "glibc.malloc.tcache_count=0";
  if (opt.metrics) {
    mkdir(host.File("textfile").c_str(), 0755);
    env["LANEFOLD_METRICS_FILE"] = MetricsFile(host);
  }
  return env;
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

// One sample of the daemon `pid` and of the commands run against `host`;
// false when the daemon is gone (or a zombie).
bool TakeSample(pid_t pid, const FakeHost& host, Clock::time_point start,
                Sample* s) {
  s->commands = FileSize(host.File("calls"));
  s->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ReadStat(pid, s) || !ReadStatus(pid, s)) return false;
  s->fds = CountFds(pid);
  return true;
}

// Every `seconds` (none: never) cuts the first tunnel's pings or restores
// them, so that tunnel goes down and up and the route is programmed again.
class Flapper {
 public:
  Flapper(const FakeHost& host, int seconds, Clock::time_point start)
      : host_(host),
        seconds_(seconds),
        next_(start + std::chrono::seconds(seconds)) {}
  void Tick() {
    if (seconds_ <= 0 || Clock::now() < next_) return;
    if (cut_) {
      host_.Restore(TunnelName(0));
    } else {
      host_.Cut(TunnelName(0));
    }
    cut_ = !cut_;
    next_ += std::chrono::seconds(seconds_);
  }

 private:
  const FakeHost& host_;
  const int seconds_;
  Clock::time_point next_;
  bool cut_ = false;
};

// What the daemon's run left behind.
struct Run {
  std::vector<Sample> samples;  // every 50 ms
  // Its descriptors once it ran its first command, and before the stop.
  std::string first_fds, last_fds;
  bool died = false;        // it ended before it was stopped
  bool clean_stop = false;  // it stopped on SIGTERM with exit status 0
};

// Starts the daemon against `host` and samples it until it has run
// `opt.commands` commands (or is given up on), flapping a tunnel meanwhile;
// then stops it and leaves every tunnel healthy. False when it did not
// start.
bool RunDaemon(const Options& opt, const FakeHost& host, const Env& env,
               Run* run) {
  const auto start = Clock::now();
  DaemonProcess daemon(host.File("daemon.log"), env,
                       Launch{.null_stdin = true, .binary = opt.binary});
  if (!daemon.error().empty()) {
    fprintf(stderr, "%s\n", daemon.error().c_str());
    return false;
  }
  const pid_t pid = daemon.pid();

  // At most 80 commands a second with instant commands, about 40 on a quiet
  // machine of two cores; a busy one can take ten times as long, and the
  // check needs all the commands, so give up only well past that.
  const double limit_seconds = 60.0 + static_cast<double>(opt.commands) / 4;
  Flapper flapper(host, opt.flap_seconds, start);
  while (true) {
    Sample s;
    if (!TakeSample(pid, host, start, &s)) {
      run->died = true;
      break;
    }
    run->samples.push_back(s);
    if (run->first_fds.empty() && s.commands > 0)
      run->first_fds = FdTargets(pid);
    if (s.commands >= opt.commands || s.seconds > limit_seconds) break;
    if (daemon.WaitExit(0) != -1) {
      run->died = true;
      break;
    }
    flapper.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!run->died) {
    run->last_fds = FdTargets(pid);
    daemon.Signal(SIGTERM);
    // One that does not stop is killed when `daemon` goes.
    run->clean_stop = daemon.WaitExit(30) == 0;
  }
  host.Restore(TunnelName(0));
  return true;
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
FloorFigures ReplayFloor(int tunnels, int cycles, const Env& env) {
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
  const EnvBlock envp(env);
  FloorFigures f;
  const double cpu0 = ThreadCpuSeconds();
  const double children0 = ChildrenCpuSeconds();
  for (int c = 0; c < cycles; ++c) {
    for (const std::string& line : lines)
      lanefold::bench::SpawnFloor(line.c_str(), envp.envp());
  }
  f.caller_cpu = ThreadCpuSeconds() - cpu0;
  f.children_cpu = ChildrenCpuSeconds() - children0;
  f.commands = static_cast<long>(lines.size()) * cycles;
  return f;
}

// What no daemon can beat here: the floor of spawning its commands, and the
// peak memory of a program that does nothing.
struct References {
  FloorFigures floor;
  long bare_kb = 0;
};

References MeasureReferences(const Options& opt, const Env& env) {
  References r;
  r.bare_kb = BareProgramHwmKb(LANEFOLD_BARE_BINARY);
  if (opt.floor_cycles > 0)
    r.floor = ReplayFloor(opt.tunnels, opt.floor_cycles, env);
  return r;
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

// The figures of a run, as reported and judged.
struct Figures {
  long total = 0, link_checks = 0, route_changes = 0, cycles = 0;
  Sample last;  // the last sample
  double hz = 0;
  double own_cpu = 0, child_cpu = 0, cpu_pct = 0;  // seconds, seconds, %
  long peak_kb = 0;
  double floor_pct = 0, own_per_command_us = 0, floor_per_command_us = 0;
  WindowStats first, warm, tail;
  bool ran_enough = false, memory_flat = false, fds_flat = false;
  long growth_kb = 0, leak_commands = 0;
  long metrics_bytes = 0;
  bool metrics_ok = false;
  double mean_cycle = 0, per_command_ms = 0;  // seconds, ms
};

Figures Summarise(const Options& opt, const FakeHost& host, const Run& run,
                  const References& refs) {
  Figures f;
  const std::string letters = ReadFile(host.File("calls"));
  auto count = [&](char c) {
    return static_cast<long>(std::count(letters.begin(), letters.end(), c));
  };
  f.total = static_cast<long>(letters.size());
  f.link_checks = count('l');
  f.route_changes = count('r');
  f.last = run.samples.empty() ? Sample() : run.samples.back();
  const Sample& last = f.last;
  f.cycles = opt.tunnels > 0 ? f.link_checks / opt.tunnels : 0;
  f.hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  f.own_cpu = static_cast<double>(last.utime + last.stime) / f.hz;
  f.child_cpu = static_cast<double>(last.cutime + last.cstime) / f.hz;
  f.cpu_pct = f.child_cpu > 0 ? 100.0 * f.own_cpu / f.child_cpu : 0;
  f.peak_kb = last.vm_hwm_kb;
  const FloorFigures& floor = refs.floor;
  f.floor_pct = floor.children_cpu > 0
                    ? 100.0 * floor.caller_cpu / floor.children_cpu
                    : 0;
  f.own_per_command_us = f.total > 0 ? 1e6 * f.own_cpu / f.total : 0;
  f.floor_per_command_us =
      floor.commands > 0 ? 1e6 * floor.caller_cpu / floor.commands : 0;
  // The first window starts with the first probe command: by then the
  // daemon has set itself up. It is the reference for descriptors, which
  // settle at once; memory is compared from the window after it.
  f.first = Window(run.samples, 1, opt.window);
  f.warm = Window(run.samples, opt.window, 2 * opt.window);
  f.tail = Window(run.samples, last.commands - opt.window, last.commands);
  f.ran_enough = !run.died && last.commands >= opt.commands;
  // Anonymous memory only: file-backed pages of code first run late (the
  // route programming path, say) are not a leak.
  f.growth_kb = f.tail.max_anon - f.warm.max_anon;
  f.leak_commands = last.commands - opt.window - 2 * opt.window;
  f.memory_flat =
      f.warm.samples > 0 && f.tail.samples > 0 && f.growth_kb <= opt.slack_kb;
  f.fds_flat = f.first.samples > 0 && f.tail.samples > 0 &&
               f.tail.min_fds <= f.first.min_fds;
  f.metrics_bytes = opt.metrics ? FileSize(MetricsFile(host)) : 0;
  f.metrics_ok = !opt.metrics || f.metrics_bytes > 0;
  f.mean_cycle = f.cycles > 0 ? last.seconds / f.cycles : 0;
  f.per_command_ms =
      f.total > 0 ? 1000.0 * (last.seconds - f.cycles * 1.0) / f.total : 0;
  return f;
}

// The report's line on one window of commands.
void PrintWindow(const std::string& which, const WindowStats& w) {
  printf(
      "soak: %s: %d samples, at rest VmRSS max %ld kB, RssAnon max %ld kB, "
      "fds %d..%d\n",
      which.c_str(), w.samples, w.max_rss, w.max_anon, w.min_fds, w.max_fds);
}

void PrintReport(const Options& opt, const FakeHost& host, const Run& run,
                 const References& refs, const Figures& f) {
  const Sample& last = f.last;
  const FloorFigures& floor = refs.floor;
  printf(
      "soak: %ld commands (%ld link checks, %ld route changes) in %.1f s, "
      "%ld cycles, %d tunnels, threads %d\n",
      f.total, f.link_checks, f.route_changes, last.seconds, f.cycles,
      opt.tunnels, last.threads);
  if (opt.metrics)
    printf("soak: metrics file written every cycle: %ld bytes at the end\n",
           f.metrics_bytes);
  printf(
      "soak: daemon CPU %.2f s (user %.2f, system %.2f), children %.2f s: "
      "%.3f %%\n",
      f.own_cpu, last.utime / f.hz, last.stime / f.hz, f.child_cpu, f.cpu_pct);
  if (floor.commands > 0)
    printf(
        "soak: bare spawns of the same %ld commands: caller CPU %.2f s, "
        "children %.2f s: %.3f %%; per command: daemon %.0f us, bare %.0f "
        "us\n",
        floor.commands, floor.caller_cpu, floor.children_cpu, f.floor_pct,
        f.own_per_command_us, f.floor_per_command_us);
  printf(
      "soak: VmHWM %ld kB, VmRSS %ld kB, RssAnon %ld kB, RssFile %ld kB; "
      "bare C++ program VmHWM %ld kB\n",
      f.peak_kb, last.vm_rss_kb, last.rss_anon_kb, last.rss_file_kb,
      refs.bare_kb);
  const std::string window = std::to_string(opt.window);
  PrintWindow("first " + window + " commands", f.first);
  PrintWindow("commands " + window + ".." + std::to_string(2 * opt.window) +
                  " (after warm-up)",
              f.warm);
  PrintWindow("last " + window + " commands", f.tail);
  printf(
      "soak: anonymous memory grew %ld kB over %ld commands (allowed %ld kB; "
      "a leak of 16 B per command would add at least %ld kB)\n",
      f.growth_kb, f.leak_commands, opt.slack_kb, f.leak_commands * 32 / 1024);
  printf("soak: fds at start: %s\nsoak: fds at end:   %s\n",
         run.first_fds.c_str(), run.last_fds.c_str());
  printf("soak: daemon %s; memory %s; descriptors %s\n",
         run.clean_stop ? "stopped cleanly" : "did NOT stop cleanly",
         f.memory_flat ? "flat" : "GREW", f.fds_flat ? "flat" : "GREW");
  if (!run.clean_stop || run.died) {
    printf("soak: daemon log:\n%s\n",
           ReadFile(host.File("daemon.log")).c_str());
  }
}

// Tab-separated rows (figure, measured, goal, verdict) for bench/run.sh.
void WriteTable(const std::string& path, const Options& opt, const Run& run,
                const References& refs, const Figures& f) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return;
  const Sample& last = f.last;
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  fprintf(out,
          "Soak: commands against a fake host\t%s commands, %d tunnels, "
          "%ld cycles in %.0f s, %ld route changes\t≥ %s\t%s\n",
          Grouped(f.total).c_str(), opt.tunnels, f.cycles, last.seconds,
          f.route_changes, Grouped(opt.commands).c_str(),
          verdict(f.ran_enough && run.clean_stop));
  fprintf(out,
          "Soak: cycle length\t%.3f s = 1 s + %ld commands × %.2f ms\t"
          "–\t–\n",
          f.mean_cycle, f.cycles > 0 ? f.total / f.cycles : 0,
          f.per_command_ms);
  fprintf(out,
          "Soak: daemon CPU / children's CPU\t%.2f s / %.1f s = %.2f %% "
          "(bare spawns of the same commands: %.2f %%)\t< 1 %%\t%s\n",
          f.own_cpu, f.child_cpu, f.cpu_pct, f.floor_pct,
          verdict(f.cpu_pct < 1.0));
  fprintf(out,
          "Soak: daemon CPU per command\t%.0f µs (bare spawn: %.0f µs)"
          "\t–\t–\n",
          f.own_per_command_us, f.floor_per_command_us);
  fprintf(out,
          "Soak: peak RSS (VmHWM)\t%.2f MiB, at the end %ld kB mapped "
          "files + %ld kB anonymous (bare C++ program: %.2f MiB)"
          "\t≤ 4 MiB\t%s\n",
          f.peak_kb / 1024.0, last.rss_file_kb, last.rss_anon_kb,
          refs.bare_kb / 1024.0, verdict(f.peak_kb <= 4096));
  fprintf(out,
          "Soak: RSS at rest, after warm-up vs last %s commands\t%ld kB "
          "vs %ld kB (anon %ld vs %ld kB)\tanon growth ≤ %ld kB\t%s\n",
          Grouped(opt.window).c_str(), f.warm.max_rss, f.tail.max_rss,
          f.warm.max_anon, f.tail.max_anon, opt.slack_kb,
          verdict(f.memory_flat));
  fprintf(out,
          "Soak: open fds, first vs last %s commands\t%d vs %d at rest "
          "(%d vs %d during a command)\tno growth\t%s\n",
          Grouped(opt.window).c_str(), f.first.min_fds, f.tail.min_fds,
          f.first.max_fds, f.tail.max_fds, verdict(f.fds_flat));
  fclose(out);
}

// Every sample, one a line, tab-separated under a header line.
void WriteSamples(const std::string& path, const std::vector<Sample>& samples) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return;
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

// 0 when the run passed; with --check that takes everything the soak
// judges, without it only that the daemon did not die.
int ExitStatus(const Options& opt, const Run& run, const Figures& f) {
  if (opt.check)
    return f.ran_enough && run.clean_stop && f.memory_flat && f.fds_flat &&
                   f.metrics_ok
               ? 0
               : 1;
  return run.died ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, &opt)) return 2;
  char tmpl[] = "/tmp/lanefold-soak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const FakeHost host = WriteHost(tmpl, opt.tunnels);
  const Env env = DaemonEnv(host, opt);

  Run run;
  if (!RunDaemon(opt, host, env, &run)) return 2;
  const References refs = MeasureReferences(opt, env);
  const Figures figures = Summarise(opt, host, run, refs);

  PrintReport(opt, host, run, refs, figures);
  if (!opt.table.empty()) WriteTable(opt.table, opt, run, refs, figures);
  if (!opt.samples.empty()) WriteSamples(opt.samples, run.samples);
  std::error_code ec;
  std::filesystem::remove_all(host.dir, ec);
  return ExitStatus(opt, run, figures);
}
