// Metrics for node-exporter's textfile collector: a snapshot of the daemon's
// state, its rendering in the Prometheus text exposition format, and a
// writer that replaces the file atomically (a temporary file in the same
// directory, then rename()), so a scrape never reads half a file.
//
// The formatter is a pure function of the snapshot. The values of the
// reason label come with it, from the daemon's table of reasons, which lives
// above this folder. Interface names become `interface` label values,
// escaped by the format's rules (backslash, double quote, line feed); bytes
// that are not valid UTF-8 become U+FFFD, since the format requires UTF-8.
//
// The writer logs the first failure of a run of failures and the recovery
// that ends it, never every attempt, and reports nothing to its caller: the
// control loop goes on whatever the file system does. The path in its lines
// is escaped for the log.
//
// Thread rules: a TextfileWriter belongs to the thread that calls Write()
// (the worker); FormatMetrics is safe from any thread.
#ifndef LANEFOLD_METRICS_TEXTFILE_H_
#define LANEFOLD_METRICS_TEXTFILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lanefold {

struct TunnelMetrics {
  std::string interface;
  bool up = false;
  // The daemon's current choice of main tunnel, which is never a down one.
  bool main = false;
  // Weight in the route last programmed successfully; 0 when not in it.
  int64_t routeWeight = 0;
  int64_t probeRttMicros = -1;  // −1: no answer; the sample is left out
  int64_t handshakeAge = -1;    // seconds; −1: none; the sample is left out
  int64_t goodProbes = 0;       // in a row
  // In a row, a probe that finds no such interface or no probe address
  // included.
  int64_t failedProbes = 0;
  // Why the tunnel is what it is, one of the snapshot's `reasons`.
  std::string reason = "no such interface";
  // Duration of its last probe; empty when probes are not timed (the shell
  // probes), and then the metric is left out.
  std::optional<int64_t> lastProbeNanos;
  // With a probe cadence set (native probes), each left out otherwise: the
  // hold-back a return must serve (0: none), the smoothed round trip (none
  // before an answer) and the share of echoes lost over the last minute in
  // millionths (none before an echo).
  std::optional<int64_t> holdBackMillis;
  std::optional<int64_t> smoothedRttMicros;
  std::optional<int64_t> lossPpm;
};

struct MetricsSnapshot {
  std::vector<TunnelMetrics> tunnels;
  // The values of the `reason` label of lanefold_tunnel_reason, in order,
  // given by the daemon's reason table: a tunnel has one sample per value, 1
  // for its current reason and 0 for the others.
  std::vector<std::string> reasons;
  uint64_t programmingOk = 0;
  uint64_t programmingError = 0;
  // Unix second of the last successful programming; the sample is left out
  // before the first.
  std::optional<int64_t> lastProgrammedUnix;
  bool pendingChange = false;
  // Programmings that put back a route changed or lost outside the daemon.
  uint64_t routeRestorations = 0;
  uint64_t cycles = 0;
  int64_t lastCycleNanos = 0;
  int64_t startTimeUnix = 0;
  // The daemon's version, the `version` label of lanefold_build_info.
  std::string version;
  // False in the file a clean stop leaves: lanefold_running 0, and no
  // tunnel's samples, since a stopped daemon knows of no tunnel.
  bool running = true;
};

// The whole file: HELP and TYPE for every metric, then its samples, one
// tunnel after another in the snapshot's order.
std::string FormatMetrics(const MetricsSnapshot& s);

// The same into `out`, replacing its content: a caller that keeps `out`
// from one cycle to the next reuses its memory.
void FormatMetrics(const MetricsSnapshot& s, std::string& out);

class TextfileWriter {
 public:
  // How the content goes into the temporary file: write(2), unless a test
  // stands in one that fails as a full file system does.
  using WriteFn = std::function<ssize_t(int fd, const void* data, size_t size)>;

  // `path` is the file to replace; the temporary file is ".<name>.tmp" in
  // the same directory, which the collector skips (it reads *.prom only).
  // The file is renamed into place only when the whole content was written
  // and closed, so a failed write (a full file system) leaves the last good
  // file as it was. A device (such as /dev/null), a FIFO or a socket in the
  // file's place is never replaced: that is a failed write.
  // `what` names the file in the log lines ("the metrics file"); the track
  // file of the pair's health shares the writer.
  explicit TextfileWriter(std::string path, WriteFn write = nullptr,
                          std::string what = "metrics file");

  // Replaces the file with `content`, mode 0644 whatever the umask.
  void Write(std::string_view content);

  bool failing() const { return failing_; }

 private:
  Error Replace(std::string_view content);

  std::string path_;
  std::string tmp_;
  WriteFn write_;
  std::string what_;
  bool failing_ = false;
};

}  // namespace lanefold

#endif  // LANEFOLD_METRICS_TEXTFILE_H_
