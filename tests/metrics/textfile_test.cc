/*
 * Pins the text that FormatMetrics makes from a MetricsSnapshot, and how TextfileWriter puts such
 * a text in place on disk. The formatting tests fill a snapshot by hand and search or compare the
 * returned string, so they touch no files. The writer tests share a fixture with a temporary
 * directory and a log capture, and look at three things after a Write: the published file, the
 * temporary file beside it, and the messages logged. A writer remembers whether its last attempt
 * failed, so the tests that count messages keep one writer across several writes.
 */
#include "metrics/textfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Builds the snapshot behind the whole-file and optional-family tests: one healthy main tunnel and
// one that is down. Fields left alone are part of the test, since the expected text shows their
// defaults: the second tunnel's up, main and weight come out as 0, and its round trip has no
// sample.
MetricsSnapshot TwoTunnels() {
  MetricsSnapshot s;
  // The reason label's values come with the snapshot; these are the
  // daemon's.
  s.reasons = {"no such interface", "no single-host allowed IP",
               "interface down",    "no ping answered",
               "coming up",         "up"};
  TunnelMetrics& a = s.tunnels.emplace_back();
  a.interface = "wg.a";
  a.up = true;
  a.main = true;
  a.routeWeight = 256;
  // Microseconds, printed as seconds with six decimals: 5102 becomes 0.005102.
  a.probeRttMicros = 5102;
  a.handshakeAge = 12;
  a.goodProbes = 37;
  a.reason = "up";
  // Down, no answer: no round-trip sample.
  TunnelMetrics& b = s.tunnels.emplace_back();
  // Holds a quote, a backslash and a newline, the three characters that a label value has to
  // escape. In the file the name reads wg\"\\\n.b on a single line.
  b.interface = "wg\"\\\n.b";
  b.handshakeAge = 3;
  b.failedProbes = 4;
  b.reason = "no ping answered";
  s.programmingOk = 2;
  s.programmingError = 1;
  s.lastProgrammedUnix = 1700000123;
  s.pendingChange = true;
  s.routeRestorations = 2;
  s.cycles = 40;
  // Nanoseconds, printed with nine decimals: 1234567 becomes 0.001234567.
  s.lastCycleNanos = 1234567;
  s.startTimeUnix = 1700000000;
  s.version = "1.2.3";
  return s;
}

// Compares the complete output, so the order of the families, their HELP texts and the order of
// tunnels within a family are all fixed here. Samples are grouped by family, not by tunnel, and
// the reason family has one line for each tunnel and reason: two tunnels and six reasons give
// twelve lines, with a single 1 per tunnel.
TEST(FormatMetricsTest, WholeFile) {
  EXPECT_EQ(
      FormatMetrics(TwoTunnels()),
      "# HELP lanefold_tunnel_up Whether the tunnel is healthy (1) or down "
      "(0).\n"
      "# TYPE lanefold_tunnel_up gauge\n"
      "lanefold_tunnel_up{interface=\"wg.a\"} 1\n"
      "lanefold_tunnel_up{interface=\"wg\\\"\\\\\\n.b\"} 0\n"
      "# HELP lanefold_tunnel_main Whether the tunnel is the current main "
      "tunnel (never while it is down).\n"
      "# TYPE lanefold_tunnel_main gauge\n"
      "lanefold_tunnel_main{interface=\"wg.a\"} 1\n"
      "lanefold_tunnel_main{interface=\"wg\\\"\\\\\\n.b\"} 0\n"
      "# HELP lanefold_tunnel_route_weight Next-hop weight of the tunnel in "
      "the route last programmed successfully (0: not in it).\n"
      "# TYPE lanefold_tunnel_route_weight gauge\n"
      "lanefold_tunnel_route_weight{interface=\"wg.a\"} 256\n"
      "lanefold_tunnel_route_weight{interface=\"wg\\\"\\\\\\n.b\"} 0\n"
      "# HELP lanefold_tunnel_probe_rtt_seconds Mean round-trip time of the "
      "tunnel's last probe; absent when no ping answered.\n"
      "# TYPE lanefold_tunnel_probe_rtt_seconds gauge\n"
      "lanefold_tunnel_probe_rtt_seconds{interface=\"wg.a\"} 0.005102\n"
      "# HELP lanefold_tunnel_handshake_age_seconds Seconds since the tunnel's "
      "latest WireGuard handshake, as of its last probe; absent when there is "
      "none.\n"
      "# TYPE lanefold_tunnel_handshake_age_seconds gauge\n"
      "lanefold_tunnel_handshake_age_seconds{interface=\"wg.a\"} 12\n"
      "lanefold_tunnel_handshake_age_seconds{interface=\"wg\\\"\\\\\\n.b\"} 3\n"
      "# HELP lanefold_tunnel_good_probes Good probes of the tunnel in a row.\n"
      "# TYPE lanefold_tunnel_good_probes gauge\n"
      "lanefold_tunnel_good_probes{interface=\"wg.a\"} 37\n"
      "lanefold_tunnel_good_probes{interface=\"wg\\\"\\\\\\n.b\"} 0\n"
      "# HELP lanefold_tunnel_failed_probes Failed probes of the tunnel in a "
      "row, those that found no such interface or no single-host allowed IP "
      "included.\n"
      "# TYPE lanefold_tunnel_failed_probes gauge\n"
      "lanefold_tunnel_failed_probes{interface=\"wg.a\"} 0\n"
      "lanefold_tunnel_failed_probes{interface=\"wg\\\"\\\\\\n.b\"} 4\n"
      "# HELP lanefold_tunnel_reason Why the tunnel is what it is, as of its "
      "last probe: 1 for its current reason, 0 for the others.\n"
      "# TYPE lanefold_tunnel_reason gauge\n"
      "lanefold_tunnel_reason{interface=\"wg.a\",reason=\"no such interface\"} "
      "0\n"
      "lanefold_tunnel_reason{interface=\"wg.a\",reason=\"no single-host "
      "allowed IP\"} 0\n"
      "lanefold_tunnel_reason{interface=\"wg.a\",reason=\"interface down\"} "
      "0\n"
      "lanefold_tunnel_reason{interface=\"wg.a\",reason=\"no ping answered\"} "
      "0\n"
      "lanefold_tunnel_reason{interface=\"wg.a\",reason=\"coming up\"} 0\n"
      "lanefold_tunnel_reason{interface=\"wg.a\",reason=\"up\"} 1\n"
      "lanefold_tunnel_reason{interface=\"wg\\\"\\\\\\n.b\",reason=\"no "
      "such interface\"} 0\n"
      "lanefold_tunnel_reason{interface=\"wg\\\"\\\\\\n.b\",reason=\"no "
      "single-host allowed IP\"} 0\n"
      "lanefold_tunnel_reason{interface=\"wg\\\"\\\\\\n.b\",reason=\"interface "
      "down\"} 0\n"
      "lanefold_tunnel_reason{interface=\"wg\\\"\\\\\\n.b\",reason=\"no "
      "ping answered\"} 1\n"
      "lanefold_tunnel_reason{interface=\"wg\\\"\\\\\\n.b\",reason=\"coming "
      "up\"} 0\n"
      "lanefold_tunnel_reason{interface=\"wg\\\"\\\\\\n.b\",reason=\"up\"} "
      "0\n"
      "# HELP lanefold_route_programming_attempts_total Attempts to program "
      "the route, by result.\n"
      "# TYPE lanefold_route_programming_attempts_total counter\n"
      "lanefold_route_programming_attempts_total{result=\"ok\"} 2\n"
      "lanefold_route_programming_attempts_total{result=\"error\"} 1\n"
      "# HELP lanefold_route_last_programmed_timestamp_seconds Unix time of "
      "the last successful route programming; absent before the first.\n"
      "# TYPE lanefold_route_last_programmed_timestamp_seconds gauge\n"
      "lanefold_route_last_programmed_timestamp_seconds 1700000123\n"
      "# HELP lanefold_route_change_pending Whether the tunnels' picture "
      "differs from the route last programmed and waits for the dwell or a "
      "retry.\n"
      "# TYPE lanefold_route_change_pending gauge\n"
      "lanefold_route_change_pending 1\n"
      "# HELP lanefold_route_restorations_total Route programmings that put "
      "back a route to the subnet that was lost or changed outside lanefold; "
      "only those that succeeded (a failed attempt counts as result "
      "error).\n"
      "# TYPE lanefold_route_restorations_total counter\n"
      "lanefold_route_restorations_total 2\n"
      "# HELP lanefold_cycles_total Control loop cycles run.\n"
      "# TYPE lanefold_cycles_total counter\n"
      "lanefold_cycles_total 40\n"
      "# HELP lanefold_last_cycle_duration_seconds Duration of the last "
      "cycle's work, without its one-second wait.\n"
      "# TYPE lanefold_last_cycle_duration_seconds gauge\n"
      "lanefold_last_cycle_duration_seconds 0.001234567\n"
      "# HELP lanefold_build_info The daemon's version in the label version; "
      "always 1.\n"
      "# TYPE lanefold_build_info gauge\n"
      "lanefold_build_info{version=\"1.2.3\"} 1\n"
      "# HELP lanefold_running Whether the daemon runs (1); 0 in the file a "
      "clean stop leaves.\n"
      "# TYPE lanefold_running gauge\n"
      "lanefold_running 1\n"
      "# HELP lanefold_start_time_seconds Unix time the daemon started.\n"
      "# TYPE lanefold_start_time_seconds gauge\n"
      "lanefold_start_time_seconds 1700000000\n");
}

// The `interface` label of a tunnel named `name`, as it appears in the file.
std::string LabelOf(const std::string& name) {
  MetricsSnapshot s;
  // up stays false, so the sample's value is 0; the search for the label's end below relies on
  // that.
  s.tunnels.emplace_back().interface = name;
  const std::string out = FormatMetrics(s);
  const std::string start = "lanefold_tunnel_up{interface=\"";
  const size_t from = out.find(start) + start.size();
  // The label ends at the quote that is followed by the brace, the value 0 and a newline. A quote
  // inside the name does not end it early: a"b is written as a\"b"} 0, and a\"b is returned.
  return out.substr(from, out.find("\"} 0\n", from) - from);
}

TEST(FormatMetricsTest, LabelValuesAreEscaped) {
  // Some literals are split because a hex escape takes in all hex digits after it, and the e of
  // "end" is one. In the overlong case each of the two bytes becomes its own U+FFFD, not one for
  // the pair.
  const struct {
    std::string name, label;
  } cases[] = {
      {"wg.a", "wg.a"},
      {"a\\b", "a\\\\b"},
      {"a\"b", "a\\\"b"},
      {"a\nb", "a\\nb"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\there", "tab\there"},  // other control characters pass unchanged
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF"
       "end",
       "bad\xEF\xBF\xBD"
       "end"},                                   // not UTF-8: U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LabelOf(c.name), c.label);
  }
}

TEST(FormatMetricsTest, AbsentFiguresLeaveTheirSamplesOut) {
  MetricsSnapshot s;
  TunnelMetrics& t = s.tunnels.emplace_back();
  t.interface = "wg.a";
  // A negative figure counts as absent, just like one that was not set; zero is a real measurement
  // and keeps its sample.
  t.probeRttMicros = -1;
  t.handshakeAge = -1;
  const std::string out = FormatMetrics(s);
  // HELP and TYPE stay, so the file always names every metric.
  for (const char* name :
       {"lanefold_tunnel_probe_rtt_seconds",
        "lanefold_tunnel_handshake_age_seconds",
        "lanefold_route_last_programmed_timestamp_seconds"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(out.find(std::string("# TYPE ") + name + " gauge\n"),
              std::string::npos);
    // The newline in front ties the match to the start of a line, so the HELP and TYPE lines,
    // where the name follows a space, do not count. The brace finds samples with labels, the space
    // in the next check those without.
    EXPECT_EQ(out.find("\n" + std::string(name) + "{"), std::string::npos);
    EXPECT_EQ(out.find("\n" + std::string(name) + " "), std::string::npos);
  }
  // Counters are there from the start, at 0.
  EXPECT_NE(out.find("lanefold_route_programming_attempts_total{result=\"ok\"} "
                     "0\nlanefold_route_programming_attempts_total{result="
                     "\"error\"} 0\n"),
            std::string::npos);
}

// Only native probes are timed, and only a probe cadence has the hold-back,
// the smoothed round trip and the loss: without a figure the family is not
// in the file at all, so the file is as it was; with one, a tunnel without
// it has no sample.
TEST(FormatMetricsTest, OptionalFamiliesOnlyWithTheirFigures) {
  // Each row names a family, the optional field that feeds it, a raw value and its printed form.
  // The number of decimals follows the field's unit: nine for nanoseconds, three for milliseconds,
  // six for microseconds and parts per million. So 4000 ms is 4.000, and 176471 ppm is 0.176471.
  struct Case {
    const char* name;
    std::optional<int64_t> TunnelMetrics::*field;
    int64_t value;
    const char* text;
  } cases[] = {
      {"lanefold_tunnel_last_probe_duration_seconds",
       &TunnelMetrics::lastProbeNanos, 2'001'500'000, "2.001500000"},
      {"lanefold_tunnel_hold_back_seconds", &TunnelMetrics::holdBackMillis,
       4000, "4.000"},
      {"lanefold_tunnel_smoothed_rtt_seconds",
       &TunnelMetrics::smoothedRttMicros, 22345, "0.022345"},
      {"lanefold_tunnel_loss_ratio", &TunnelMetrics::lossPpm, 176471,
       "0.176471"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh snapshot for each row, so that a figure set for an earlier family cannot show up in
    // this one.
    MetricsSnapshot s = TwoTunnels();
    const std::string name = c.name;
    // Searches for the bare name, which also rules out the HELP and TYPE lines.
    EXPECT_EQ(FormatMetrics(s).find(name), std::string::npos);
    s.tunnels[0].*c.field = c.value;
    const std::string out = FormatMetrics(s);
    // The next HELP line must follow the first tunnel's sample directly, which shows that the
    // second tunnel, whose figure is unset, adds no line.
    EXPECT_NE(out.find("# TYPE " + name + " gauge\n" + name +
                       "{interface=\"wg.a\"} " + c.text + "\n# HELP"),
              std::string::npos)
        << out;
    EXPECT_EQ(testing::CountOf(out, "\n" + name + "{"), 1);
  }
}

// Guards against printing through a floating-point format: with the usual six significant digits,
// 123456789 microseconds would come out as 123.457 and 1 as 1e-06.
TEST(FormatMetricsTest, SecondsKeepEveryDigit) {
  const struct {
    int64_t rtt;
    const char* text;
  } cases[] = {{0, "0.000000"},
               {1, "0.000001"},
               {999999, "0.999999"},
               {1000000, "1.000000"},
               {123456789, "123.456789"}};
  for (const auto& c : cases) {
    MetricsSnapshot s;
    s.tunnels.emplace_back().probeRttMicros = c.rtt;
    EXPECT_NE(
        FormatMetrics(s).find(
            std::string("lanefold_tunnel_probe_rtt_seconds{interface=\"\"} ") +
            c.text + "\n"),
        std::string::npos)
        << c.rtt;
  }
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty directory and
// an empty log. Within one test both live on, which is why loops over cases clear the log
// themselves.
class TextfileWriterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
};

// The permission bits of what lies at the path itself, as lstat does not follow a link. A missing
// file gives 0, which cannot pass for the expected 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(TextfileWriterTest, ReplacesTheFileWithMode0644WhateverTheUmask) {
  // With this mask, a file merely created with mode 0644 would end up as 0600, unreadable to a
  // collector running as another user. The mask belongs to the whole process, so it is put back
  // before the checks.
  const mode_t old = umask(077);
  TextfileWriter w(dir_.File("lanefold.prom"));
  w.Write("first\n");
  w.Write("second\n");
  umask(old);
  EXPECT_EQ(dir_.Read("lanefold.prom"), "second\n");
  EXPECT_EQ(ModeOf(dir_.File("lanefold.prom")), 0644u);
  // Nothing but the file is left in the directory.
  int entries = 0;
  // The iterator leaves out only the entries . and .., so a leftover temporary file would be
  // counted although its name starts with a dot.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir_.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(w.failing());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(TextfileWriterTest, NeverWritesThroughWhatLiesAtTheTemporaryName) {
  // Stands for a file that a link could lead the writer to. Opening the temporary name through the
  // link would truncate it or change its content.
  dir_.Write("target", "keep");
  // Must match the name the writer derives: a dot, the file's name and .tmp, in the same
  // directory. Being in the same directory keeps both names on one file system, which rename
  // needs.
  const std::string tmp = dir_.File(".lanefold.prom.tmp");
  // A link, and a stale file such as a run that died mid-write leaves.
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "stale file");
    if (link) {
      ASSERT_EQ(symlink(dir_.File("target").c_str(), tmp.c_str()), 0);
    } else {
      dir_.Write(".lanefold.prom.tmp", "stale", 0600);
    }
    TextfileWriter w(dir_.File("lanefold.prom"));
    w.Write("metrics\n");
    EXPECT_FALSE(w.failing());
    EXPECT_EQ(dir_.Read("lanefold.prom"), "metrics\n");
    // symlink_status examines the name itself, so a link left behind would be noticed even if it
    // pointed nowhere.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  }
  EXPECT_EQ(dir_.Read("target"), "keep");
}

TEST_F(TextfileWriterTest, FailuresAreLoggedOnceAndTheRecoveryOnce) {
  const std::string sub = dir_.File("textfile");
  const std::string failed = "cannot write the metrics file: open " + sub +
                             "/.lanefold.prom.tmp: No such file or directory";
  const std::string recovered =
      "metrics file written again: " + sub + "/lanefold.prom";
  // One writer for all steps, because the memory of the last failure is what is tested. The
  // directory does not exist yet here; it only matters when Write runs.
  TextfileWriter w(sub + "/lanefold.prom");
  // Messages mark changes of state, not attempts. Three failures in a row log one line, the next
  // success logs the recovery, a further success logs nothing, and a new failure is reported
  // again.
  struct Step {
    bool dirExists;
    std::vector<std::string> lines;
  } steps[] = {
      {true, {}},          {false, {failed}}, {false, {}},       {false, {}},
      {true, {recovered}}, {true, {}},        {false, {failed}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    std::error_code ec;
    // Takes the previous step's file away too, so the content read below can only come from this
    // step's write. Removing a directory that is not there is no error.
    std::filesystem::remove_all(sub, ec);
    if (steps[i].dirExists) {
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    }
    log_.clear();
    w.Write("x 1\n");
    EXPECT_EQ(log_.messages(), steps[i].lines);
    EXPECT_EQ(w.failing(), !steps[i].dirExists);
    if (steps[i].dirExists) {
      EXPECT_EQ(dir_.Read("textfile/lanefold.prom"), "x 1\n");
    }
  }
}

TEST_F(TextfileWriterTest, AFailedRenameLeavesNoTemporaryFile) {
  // The file's name is taken by a directory that is not empty.
  ASSERT_EQ(mkdir(dir_.File("lanefold.prom").c_str(), 0755), 0);
  // Makes the directory non-empty, so that rename cannot replace it. The temporary file has been
  // written by then, and the failure comes at the last step.
  dir_.Write("lanefold.prom/x", "");
  TextfileWriter w(dir_.File("lanefold.prom"));
  w.Write("x 1\n");
  EXPECT_TRUE(w.failing());
  const std::string want = "cannot write the metrics file: rename " +
                           dir_.File(".lanefold.prom.tmp") + " to " +
                           dir_.File("lanefold.prom") + ": ";
  // Stops the test here if the count is wrong, as the next line indexes the first message.
  ASSERT_EQ(log_.messages().size(), 1u);
  // rfind from position 0 can match only at the very start, so this is a prefix check; the
  // system's own error text after the colon is left open.
  EXPECT_EQ(log_.messages()[0].rfind(want, 0), 0u) << log_.messages()[0];
  EXPECT_FALSE(std::filesystem::exists(dir_.File(".lanefold.prom.tmp")));
}

// Run by hand as root with LANEFOLD_METRICS_FILE=/dev/null, a rename would
// replace the host's /dev/null: a device, a FIFO or a socket in the file's
// place is left alone, the failure said once (the path escaped), and the
// temporary file removed.
TEST_F(TextfileWriterTest, NeverReplacesWhatIsNoRegularFile) {
  // The newline in the name shows where escaping applies: the message has it as \x0a, while the
  // files on disk keep the raw byte.
  const std::string fifo = dir_.File("fifo\n.prom");
  // A FIFO can be made without root, unlike a device. It has no reader here, so a writer that
  // opened it in blocking mode for writing would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TextfileWriter w(fifo);
  w.Write("x 1\n");
  // A second attempt, to show that the refusal is not logged again.
  w.Write("x 2\n");
  EXPECT_TRUE(w.failing());
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(".fifo\n.prom.tmp")));
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"cannot write the metrics file: " +
                                     dir_.File("fifo\\x0a.prom") +
                                     " is not a regular file; not replacing "
                                     "it"});
}

// A full file system, as write(2) reports it: whatever goes wrong in the
// middle of writing the temporary file, the published file stays the last
// good one (never a short or empty one), the temporary file goes, the
// failure is logged once and the recovery once.
TEST_F(TextfileWriterTest, AFailedWriteLeavesTheLastGoodFile) {
  // Each case replaces write(2) during the failing attempts. The call number, counted from 0
  // within one attempt, lets a case treat the first call differently from later ones.
  struct Case {
    const char* name;
    // Called for each write(2) of the failing attempts: what it returns.
    std::function<ssize_t(int call, int fd, const void* data, size_t size)>
        full;
    // The end of the expected log line. A write that returns 0 sets no errno, so the writer has to
    // report an error of its own, here the text of EIO.
    const char* reason;
  } cases[] = {
      {"no room at all",
       [](int, int, const void*, size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       },
       "No space left on device"},
      {"room for a part",
       [](int call, int fd, const void* data, size_t size) -> ssize_t {
         // Really writes half of the data, so a short temporary file exists when the next call
         // fails. If all 43 bytes of the text below are offered at once, 21 get in: the name
         // lanefold_cycles_total without its value.
         if (call == 0) return write(fd, data, size / 2);
         errno = ENOSPC;
         return -1;
       },
       "No space left on device"},
      {"interrupted, then no room",
       [](int call, int, const void*, size_t) -> ssize_t {
         // An interrupted call is to be tried again, not reported, so the logged reason must be
         // that of the second call.
         errno = call == 0 ? EINTR : ENOSPC;
         return -1;
       },
       "No space left on device"},
      {"over the quota",
       [](int, int, const void*, size_t) -> ssize_t {
         errno = EDQUOT;
         return -1;
       },
       "Disk quota exceeded"},
      {"nothing taken",
       [](int, int, const void*, size_t) -> ssize_t { return 0; },
       "Input/output error"},
  };
  const std::string path = dir_.File("lanefold.prom");
  const std::string tmp = dir_.File(".lanefold.prom.tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured by reference, so flipping it switches the same writer between real and failing
    // writes and its memory of the failure is kept.
    bool full = false;
    int calls = 0;
    TextfileWriter w(path, [&](int fd, const void* data, size_t size) {
      return full ? c.full(calls++, fd, data, size) : write(fd, data, size);
    });
    log_.clear();
    w.Write("good 1\n");
    ASSERT_EQ(dir_.Read("lanefold.prom"), "good 1\n");
    full = true;
    for (int i = 0; i < 3; ++i) {
      // Starts the count again for each attempt, so that the cases which depend on the first call
      // repeat the same course every time.
      calls = 0;
      w.Write("lanefold_cycles_total 2\nlanefold_pending 0\n");
      EXPECT_TRUE(w.failing());
      EXPECT_EQ(dir_.Read("lanefold.prom"), "good 1\n");
      EXPECT_FALSE(std::filesystem::exists(tmp));
    }
    full = false;
    w.Write("good 2\n");
    EXPECT_FALSE(w.failing());
    EXPECT_EQ(dir_.Read("lanefold.prom"), "good 2\n");
    // Five writes, three of them failing, leave exactly two lines: the first failure and the
    // recovery. The log was cleared at the start of the case, so earlier cases add nothing.
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                   "cannot write the metrics file: write " +
                                       tmp + ": " + c.reason,
                                   "metrics file written again: " + path}));
  }
}

}  // namespace
}  // namespace lanefold
