// Micro-benchmarks of the daemon's own work beside the commands it runs:
// the shell runner against the bare cost of spawning the same shell, the
// structural hash of route tables, the formatting of a route change and one
// decision stage with its change trigger. Every benchmark runs several
// repetitions and is summarised by its median. The runner and the bare
// spawn alternate call by call within one benchmark, so that drift and load
// on the machine hit both sides alike.
//
// Besides the usual console output, `--lanefold_table=FILE` writes one
// tab-separated row per figure (figure, measured, goal, verdict) for
// bench/run.sh to merge with the soak's rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/log.h"
#include "hash/struct_hash.h"
#include "host/kernel_route.h"
#include "host/shell_cmd.h"
#include "route/loop.h"
#include "route/routes.h"
#include "spawn_floor.h"
#include "test_util.h"
#include "tunnel/policy.h"

extern char** environ;

namespace lanefold::bench {
namespace {

constexpr int kSpawnPairs = 250;
constexpr double kSpawnRatioGoal = 1.05;

struct SpawnCase {
  const char* label;  // part of the benchmark name
  const char* title;  // as shown in the table
  const char* line;
  size_t out_bytes;  // expected size of each captured stream
};

constexpr SpawnCase kSpawnCases[] = {
    {"noop", "`bash -c :`", ":", 0},
    {"64KiB", "64 KiB to each stream",
     "printf '%65536s' ''; printf '%65536s' '' >&2", 65536},
};

void SetAllocCounter(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(AllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double ThreadCpuMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 +
         static_cast<double>(ts.tv_nsec) / 1e3;
}

double WallMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 +
         static_cast<double>(ts.tv_nsec) / 1e3;
}

// RunCommand and the floor, one call each per iteration in alternating
// order, so that whatever else the machine does falls on both alike. The
// ratio is the median of the per-pair ratios of wall time. The iteration
// time reported is RunCommand's; the counters carry both sides' medians
// (wall and this thread's CPU, in microseconds) and RunCommand's
// allocations per call.
void BM_SpawnPair(benchmark::State& state, const SpawnCase* c) {
  CommandResult check = RunCommand(c->line, false);
  if (check.err.failed() || check.out.size() != c->out_bytes ||
      check.errout.size() != c->out_bytes) {
    state.SkipWithError("RunCommand did not capture the expected output");
    return;
  }
  if (SpawnFloor(c->line, environ) != static_cast<long>(2 * c->out_bytes)) {
    state.SkipWithError("the floor did not read the expected output");
    return;
  }
  const std::string line = c->line;
  std::vector<double> rc_wall, rc_cpu, floor_wall, floor_cpu, ratios;
  uint64_t allocs = 0;
  bool rc_first = true;
  for (auto _ : state) {
    double wall[2], cpu[2];  // [0] RunCommand, [1] floor
    for (int k = 0; k < 2; ++k) {
      const bool rc = (k == 0) == rc_first;
      const int slot = rc ? 0 : 1;
      const uint64_t a0 = AllocationCount();
      const double c0 = ThreadCpuMicros();
      const double w0 = WallMicros();
      if (rc) {
        CommandResult r = RunCommand(line, false);
        benchmark::DoNotOptimize(r);
      } else {
        benchmark::DoNotOptimize(SpawnFloor(c->line, environ));
      }
      wall[slot] = WallMicros() - w0;
      cpu[slot] = ThreadCpuMicros() - c0;
      if (rc) allocs += AllocationCount() - a0;
    }
    rc_first = !rc_first;
    state.SetIterationTime(wall[0] / 1e6);
    rc_wall.push_back(wall[0]);
    rc_cpu.push_back(cpu[0]);
    floor_wall.push_back(wall[1]);
    floor_cpu.push_back(cpu[1]);
    ratios.push_back(wall[0] / wall[1]);
  }
  state.counters["rc_us"] = Median(rc_wall);
  state.counters["floor_us"] = Median(floor_wall);
  state.counters["ratio"] = Median(ratios);
  state.counters["rc_cpu_us"] = Median(rc_cpu);
  state.counters["floor_cpu_us"] = Median(floor_cpu);
  state.counters["allocs"] =
      static_cast<double>(allocs) / static_cast<double>(rc_wall.size());
}

// A table as the loop holds it in a steady state: every tunnel up, one main.
RouteTable MakeTable(int n) {
  RouteTable t;
  for (int i = 0; i < n; ++i) {
    char name[16];
    snprintf(name, sizeof name, "wg.t%03d", i);
    RouteInferface r;
    r.Interface = name;
    r.Up = true;
    r.Ok = 40 + i;
    r.Age = 10 + i % 120;
    r.ProbeRtt = 5000 + 731 * i;
    r.Weight = i == 0 ? mainRouteWeight : secondaryRoutesWeight;
    t.emplace(r.Interface, std::move(r));
  }
  return t;
}

void BM_GetStructHash(benchmark::State& state) {
  const RouteTable table = MakeTable(static_cast<int>(state.range(0)));
  const std::vector<std::string> ignore = {"ok", "fail", "age", "probeRtt"};
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    HashResult h = GetStructHash(table, ignore);
    benchmark::DoNotOptimize(h.hash);
  }
  SetAllocCounter(state, before);
}

// Answers every command with success and keeps nothing.
class NullRunner : public CommandRunner {
 public:
  CommandResult Run(const std::string& command, bool) override {
    benchmark::DoNotOptimize(command.data());
    return {};
  }
};

void BM_ApplyEcmpWeights(benchmark::State& state) {
  const RouteTable table = MakeTable(static_cast<int>(state.range(0)));
  NullRunner runner;
  SetLogSinkForTesting(
      [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    Error err = ApplyEcmpWeights(runner, "10.8.0.0/16", "10.8.0.1", table);
    benchmark::DoNotOptimize(err);
  }
  SetAllocCounter(state, before);
  SetLogSinkForTesting(nullptr);
}

// One decision stage on a prepared table. With `program`, every iteration
// finds the picture changed and the dwell passed, so it also formats the
// change and hands the command to the (null) runner; without, the hash
// matches and the stage ends after choosing, weighting and hashing.
void BM_DecisionStage(benchmark::State& state, bool program) {
  NullRunner runner;
  testing::FakeClock clock;
  ControlLoop loop(runner, clock, [] { return std::vector<std::string>(); });
  loop.TEST_mutable_state().choice.routes =
      MakeTable(static_cast<int>(state.range(0)));
  SetLogSinkForTesting(
      [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  loop.DecisionStage();  // settles main route, weights and hash
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    if (program) {
      state.PauseTiming();
      loop.TEST_mutable_state().programmed.routesHash.reset();
      clock.Advance(minDwell + 1);
      state.ResumeTiming();
    }
    loop.DecisionStage();
  }
  SetAllocCounter(state, before);
  SetLogSinkForTesting(nullptr);
}

// One read of the kernel's route over netlink, as every cycle does once:
// a dump of this host's main table, read-only. The prefix (TEST-NET-2) is
// in no table, so the whole table is scanned.
void BM_KernelRouteRead(benchmark::State& state) {
  Error err;
  std::unique_ptr<KernelRoutes> kernel =
      OpenKernelRoutes("198.51.100.0/24", &err);
  if (err.failed()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  std::vector<KernelRoute> routes;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    if (Error e = kernel->Read(routes); e.failed()) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(routes.size());
  }
  SetAllocCounter(state, before);
}

// ---------------------------------------------------------------------------
// Table rows.

struct Figure {
  double real_us = 0;
  double cpu_us = 0;
  double allocs = 0;
  std::map<std::string, double> counters;
  bool seen = false;
};

double ToMicros(double v, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return v / 1e3;
    case benchmark::kMicrosecond:
      return v;
    case benchmark::kMillisecond:
      return v * 1e3;
    case benchmark::kSecond:
      return v * 1e6;
  }
  return v;
}

// Console output as usual, plus the median of each benchmark kept by name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      // Keyed by family and arguments, without the repetition suffixes.
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      Figure& f = figures[key];
      f.real_us = ToMicros(r.GetAdjustedRealTime(), r.time_unit);
      f.cpu_us = ToMicros(r.GetAdjustedCPUTime(), r.time_unit);
      for (const auto& [name, counter] : r.counters)
        f.counters[name] = counter.value;
      f.allocs = f.counters["allocs"];
      f.seen = true;
    }
  }
  std::map<std::string, Figure> figures;
};

std::string Micros(double us) {
  char buf[32];
  if (us >= 100) {
    snprintf(buf, sizeof buf, "%.0f µs", us);
  } else if (us >= 10) {
    snprintf(buf, sizeof buf, "%.1f µs", us);
  } else {
    snprintf(buf, sizeof buf, "%.2f µs", us);
  }
  return buf;
}

void WriteRows(const CollectingReporter& rep, FILE* out) {
  auto get = [&](const std::string& name) -> const Figure* {
    auto it = rep.figures.find(name);
    return it == rep.figures.end() || !it->second.seen ? nullptr : &it->second;
  };
  char buf[256];
  for (const SpawnCase& c : kSpawnCases) {
    const Figure* f = get(std::string("Spawn/") + c.label);
    if (f == nullptr) continue;
    auto counter = [&](const char* name) {
      auto it = f->counters.find(name);
      return it == f->counters.end() ? 0.0 : it->second;
    };
    const double ratio = counter("ratio");
    snprintf(buf, sizeof buf,
             "%s vs %s bare spawn = %.3f; CPU in the caller %s vs %s; "
             "%.0f allocs",
             Micros(counter("rc_us")).c_str(),
             Micros(counter("floor_us")).c_str(), ratio,
             Micros(counter("rc_cpu_us")).c_str(),
             Micros(counter("floor_cpu_us")).c_str(), counter("allocs"));
    fprintf(out, "RunCommand, %s\t%s\t≤ %.2f\t%s\n", c.title, buf,
            kSpawnRatioGoal, ratio <= kSpawnRatioGoal ? "met" : "MISSED");
  }
  auto plain = [&](const std::string& name, const std::string& title) {
    const Figure* f = get(name);
    if (f == nullptr) return;
    snprintf(buf, sizeof buf, "%s, %.0f allocs", Micros(f->real_us).c_str(),
             f->allocs);
    fprintf(out, "%s\t%s\t–\t–\n", title.c_str(), buf);
  };
  for (int n : {1, 16, 256}) {
    plain("GetStructHash/" + std::to_string(n),
          "GetStructHash, " + std::to_string(n) +
              (n == 1 ? " record" : " records"));
  }
  for (int n : {16, 256}) {
    plain("ApplyEcmpWeights/" + std::to_string(n),
          "ApplyEcmpWeights, " + std::to_string(n) + " records");
  }
  for (int n : {16, 256}) {
    plain("DecisionStage/unchanged/" + std::to_string(n),
          "Decision stage + trigger, " + std::to_string(n) +
              " tunnels, no change");
    plain("DecisionStage/programs/" + std::to_string(n),
          "Decision stage + trigger, " + std::to_string(n) +
              " tunnels, programs route");
  }
  if (const Figure* f = get("KernelRouteRead")) {
    snprintf(buf, sizeof buf, "%s (CPU %s), %.0f allocs",
             Micros(f->real_us).c_str(), Micros(f->cpu_us).c_str(), f->allocs);
    fprintf(out,
            "Kernel route read (netlink dump of the main table)\t%s\t–\t–\n",
            buf);
  }
}

void RegisterAll() {
  for (const SpawnCase& c : kSpawnCases) {
    benchmark::RegisterBenchmark((std::string("Spawn/") + c.label).c_str(),
                                 BM_SpawnPair, &c)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kSpawnPairs)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }
  benchmark::RegisterBenchmark("GetStructHash", BM_GetStructHash)
      ->Arg(1)
      ->Arg(16)
      ->Arg(256)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("ApplyEcmpWeights", BM_ApplyEcmpWeights)
      ->Arg(16)
      ->Arg(256)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("DecisionStage/unchanged", BM_DecisionStage,
                               false)
      ->Arg(16)
      ->Arg(256)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("DecisionStage/programs", BM_DecisionStage, true)
      ->Arg(16)
      ->Arg(256)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("KernelRouteRead", BM_KernelRouteRead)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

}  // namespace
}  // namespace lanefold::bench

int main(int argc, char** argv) {
  using namespace lanefold::bench;
  // Our own flag first; Google Benchmark rejects flags it does not know.
  std::string table_path;
  std::vector<char*> args;
  const std::string kTableFlag = "--lanefold_table=";
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(kTableFlag, 0) == 0) {
      table_path = a.substr(kTableFlag.size());
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);

  // The daemon's settings as the loop and route programming read them.
  setenv("WIREGUARD_SUBNET", "10.8.0.0/16", 1);
  setenv("WIREGUARD_PRIVATE_IP", "10.8.0.1", 1);
  unsetenv("SHELL_CMD");
  unsetenv("WIREGUARD_ROUTES_MTU");

  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RegisterAll();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (!table_path.empty()) {
    FILE* out = fopen(table_path.c_str(), "w");
    if (out == nullptr) {
      perror(table_path.c_str());
      return 1;
    }
    WriteRows(reporter, out);
    fclose(out);
  }
  return 0;
}
