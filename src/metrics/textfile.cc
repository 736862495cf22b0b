#include "metrics/textfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"

namespace lanefold {
namespace {

void AppendLabelValue(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const char c = s[0];
    size_t n = 1;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((n = ValidUtf8(s)) == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

// `v` / 10^digits as a decimal with exactly `digits` places, for values the
// daemon holds as whole micro- or nanoseconds: no rounding through double.
std::string Scaled(int64_t v, int digits) {
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  const bool negative = v < 0;
  const uint64_t a = negative ? 0 - static_cast<uint64_t>(v) : v;
  char buf[48];
  snprintf(buf, sizeof buf, "%s%llu.%0*llu", negative ? "-" : "",
           static_cast<unsigned long long>(a / scale), digits,
           static_cast<unsigned long long>(a % scale));
  return buf;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One sample of the current family; `label` names the one label, if any.
  void Sample(const std::string& value, const char* label = nullptr,
              std::string_view labelValue = {}) {
    out_ += name_;
    if (label != nullptr) {
      out_ += '{';
      Label(label, labelValue);
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void Sample(int64_t value, const char* label = nullptr,
              std::string_view labelValue = {}) {
    Sample(std::to_string(value), label, labelValue);
  }
  // A sample with two labels.
  void Sample(int64_t value, const char* label1, std::string_view value1,
              const char* label2, std::string_view value2) {
    out_ += name_;
    out_ += '{';
    Label(label1, value1);
    out_ += ',';
    Label(label2, value2);
    out_ += "} ";
    out_ += std::to_string(value);
    out_ += '\n';
  }

 private:
  // name="value", the value escaped.
  void Label(const char* name, std::string_view value) {
    out_ += name;
    out_ += "=\"";
    AppendLabelValue(out_, value);
    out_ += '"';
  }

  std::string& out_;
  const char* name_ = "";
};

// One per-tunnel metric: its value for a tunnel, or nothing to leave the
// tunnel's sample out.
struct TunnelFamily {
  const char* name;
  const char* help;
  std::optional<std::string> (*value)(const TunnelMetrics&);
};

std::optional<std::string> Int(int64_t v) { return std::to_string(v); }

const TunnelFamily kTunnelFamilies[] = {
    {"lanefold_tunnel_up", "Whether the tunnel is healthy (1) or down (0).",
     [](const TunnelMetrics& t) { return Int(t.up); }},
    {"lanefold_tunnel_main",
     "Whether the tunnel is the current main tunnel (never while it is "
     "down).",
     [](const TunnelMetrics& t) { return Int(t.main); }},
    {"lanefold_tunnel_route_weight",
     "Next-hop weight of the tunnel in the route last programmed "
     "successfully (0: not in it).",
     [](const TunnelMetrics& t) { return Int(t.routeWeight); }},
    {"lanefold_tunnel_probe_rtt_seconds",
     "Mean round-trip time of the tunnel's last probe; absent when no ping "
     "answered.",
     [](const TunnelMetrics& t) -> std::optional<std::string> {
       if (t.probeRttMicros < 0) return std::nullopt;
       return Scaled(t.probeRttMicros, 6);
     }},
    {"lanefold_tunnel_handshake_age_seconds",
     "Seconds since the tunnel's latest WireGuard handshake, as of its last "
     "probe; absent when there is none.",
     [](const TunnelMetrics& t) -> std::optional<std::string> {
       if (t.handshakeAge < 0) return std::nullopt;
       return Int(t.handshakeAge);
     }},
    {"lanefold_tunnel_good_probes", "Good probes of the tunnel in a row.",
     [](const TunnelMetrics& t) { return Int(t.goodProbes); }},
    {"lanefold_tunnel_failed_probes",
     "Failed probes of the tunnel in a row, those that found no such "
     "interface or no single-host allowed IP included.",
     [](const TunnelMetrics& t) { return Int(t.failedProbes); }},
};

// A figure scaled by 10^-digits, or nothing.
std::optional<std::string> ScaledOr(const std::optional<int64_t>& v,
                                    int digits) {
  if (!v) return std::nullopt;
  return Scaled(*v, digits);
}

const TunnelFamily kOptionalTunnelFamilies[] = {
    {"lanefold_tunnel_last_probe_duration_seconds",
     "Duration of the tunnel's last probe (native probes only).",
     [](const TunnelMetrics& t) { return ScaledOr(t.lastProbeNanos, 9); }},
    {"lanefold_tunnel_hold_back_seconds",
     "How long the tunnel must answer every echo before it comes up again, "
     "after downs in its recent past (0: not held back; with a probe cadence "
     "only).",
     [](const TunnelMetrics& t) { return ScaledOr(t.holdBackMillis, 3); }},
    {"lanefold_tunnel_smoothed_rtt_seconds",
     "Smoothed round-trip time the main tunnel is chosen by (with a probe "
     "cadence only); absent before an answer.",
     [](const TunnelMetrics& t) { return ScaledOr(t.smoothedRttMicros, 6); }},
    {"lanefold_tunnel_loss_ratio",
     "Share of the tunnel's echoes lost over the last minute (with a probe "
     "cadence only).",
     [](const TunnelMetrics& t) { return ScaledOr(t.lossPpm, 6); }},
};

std::string ErrnoText(const std::string& what) {
  return what + ": " + strerror(errno);
}

}  // namespace

std::string FormatMetrics(const MetricsSnapshot& s) {
  std::string out;
  FormatMetrics(s, out);
  return out;
}

void FormatMetrics(const MetricsSnapshot& s, std::string& out) {
  out.clear();
  out.reserve(2048 + s.tunnels.size() * 512);
  Writer w(out);
  for (const TunnelFamily& f : kTunnelFamilies) {
    w.Family(f.name, "gauge", f.help);
    for (const TunnelMetrics& t : s.tunnels) {
      if (std::optional<std::string> v = f.value(t))
        w.Sample(*v, "interface", t.interface);
    }
  }
  // Only native probes are timed, and only a cadence has the others;
  // without them a family is left out whole, so the file stays as it was.
  for (const TunnelFamily& f : kOptionalTunnelFamilies) {
    if (std::none_of(s.tunnels.begin(), s.tunnels.end(),
                     [&f](const TunnelMetrics& t) { return f.value(t); }))
      continue;
    w.Family(f.name, "gauge", f.help);
    for (const TunnelMetrics& t : s.tunnels) {
      if (std::optional<std::string> v = f.value(t))
        w.Sample(*v, "interface", t.interface);
    }
  }
  w.Family("lanefold_tunnel_reason", "gauge",
           "Why the tunnel is what it is, as of its last probe: 1 for its "
           "current reason, 0 for the others.");
  for (const TunnelMetrics& t : s.tunnels) {
    for (const std::string& reason : s.reasons)
      w.Sample(t.reason == reason ? 1 : 0, "interface", t.interface, "reason",
               reason);
  }
  w.Family("lanefold_route_programming_attempts_total", "counter",
           "Attempts to program the route, by result.");
  w.Sample(static_cast<int64_t>(s.programmingOk), "result", "ok");
  w.Sample(static_cast<int64_t>(s.programmingError), "result", "error");
  w.Family("lanefold_route_last_programmed_timestamp_seconds", "gauge",
           "Unix time of the last successful route programming; absent "
           "before the first.");
  if (s.lastProgrammedUnix) w.Sample(*s.lastProgrammedUnix);
  w.Family("lanefold_route_change_pending", "gauge",
           "Whether the tunnels' picture differs from the route last "
           "programmed and waits for the dwell or a retry.");
  w.Sample(s.pendingChange ? 1 : 0);
  w.Family("lanefold_route_restorations_total", "counter",
           "Route programmings that put back a route to the subnet that was "
           "lost or changed outside lanefold; only those that succeeded (a "
           "failed attempt counts as result error).");
  w.Sample(static_cast<int64_t>(s.routeRestorations));
  w.Family("lanefold_cycles_total", "counter", "Control loop cycles run.");
  w.Sample(static_cast<int64_t>(s.cycles));
  w.Family("lanefold_last_cycle_duration_seconds", "gauge",
           "Duration of the last cycle's work, without its one-second wait.");
  w.Sample(Scaled(s.lastCycleNanos, 9));
  w.Family("lanefold_build_info", "gauge",
           "The daemon's version in the label version; always 1.");
  w.Sample(1, "version", s.version);
  w.Family("lanefold_running", "gauge",
           "Whether the daemon runs (1); 0 in the file a clean stop leaves.");
  w.Sample(s.running ? 1 : 0);
  w.Family("lanefold_start_time_seconds", "gauge",
           "Unix time the daemon started.");
  w.Sample(s.startTimeUnix);
}

TextfileWriter::TextfileWriter(std::string path, WriteFn write,
                               std::string what)
    : path_(std::move(path)), write_(std::move(write)), what_(std::move(what)) {
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path_ : path_.substr(slash + 1);
  tmp_ = dir + "." + name + ".tmp";
}

void TextfileWriter::Write(std::string_view content) {
  Error err = Replace(content);
  // The texts hold the operator's path, which may hold any byte.
  if (err.failed() && !failing_) {
    writeLog("cannot write the " + what_ + ": " + EscapeLogName(err.text()),
             LogPriority::kWarning);
  } else if (err.ok() && failing_) {
    writeLog(what_ + " written again: " + EscapeLogName(path_));
  }
  failing_ = err.failed();
}

Error TextfileWriter::Replace(std::string_view content) {
  // O_EXCL and O_NOFOLLOW: never write through a file or link someone else
  // put in the temporary name's place. A file of our own left there by a run
  // that died mid-write is removed and the open tried once more.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(tmp_.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST && unlink(tmp_.c_str()) == 0)
    fd = open(tmp_.c_str(), flags, 0644);
  if (fd < 0) return Error::New(ErrnoText("open " + tmp_));

  Error err;
  // The service's umask (0077) would keep node-exporter, which runs as
  // another user, from reading the file.
  if (fchmod(fd, 0644) != 0) err = Error::New(ErrnoText("chmod " + tmp_));
  while (err.ok() && !content.empty()) {
    const ssize_t n = write_ ? write_(fd, content.data(), content.size())
                             : write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a regular file never takes nothing
      err = Error::New(ErrnoText("write " + tmp_));
    } else {
      content.remove_prefix(static_cast<size_t>(n));
    }
  }
  // No fsync: after a crash the file may be lost or empty, and the next
  // cycle writes it again; syncing every second would wear flash storage.
  if (close(fd) != 0 && err.ok()) err = Error::New(ErrnoText("close " + tmp_));
  // rename() would put the file in place of a device (run by hand as root:
  // the host's /dev/null), a FIFO or a socket; over a directory it fails by
  // itself.
  struct stat st;
  if (err.ok() && lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
    err = Error::New(path_ + " is not a regular file; not replacing it");
  if (err.ok() && rename(tmp_.c_str(), path_.c_str()) != 0)
    err = Error::New(ErrnoText("rename " + tmp_ + " to " + path_));
  if (err.failed()) unlink(tmp_.c_str());
  return err;
}

}  // namespace lanefold
