/*
 * Pins the shell commands that probe a tunnel and how their output becomes an address list, a
 * handshake age and a round trip in microseconds. FakeRunner keeps the commands it is given and
 * answers from a lambda, so a test can check both the result and which commands ran. One test goes
 * through the real shell, with small scripts in place of wg and ip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/env.h"
#include "test_util.h"
#include "tunnel/probe_text.h"
#include "tunnel/wg.h"

namespace lanefold {
namespace {

using testing::Fail;
using testing::FakeClock;
using testing::FakeRunner;
using testing::Ok;

TEST(ProbeCommandsTest, TemplatesByteForByte) {
  const std::string link = LinkCheckCommand("wg0");
  const std::string allowed = AllowedIpsCommand("wg0");
  const std::string hs = HandshakeCommand("wg0");
  const std::string ping = PingCommand("wg0", "10.1.0.2");
  EXPECT_EQ(link, "ip link show wg0 up >/dev/null 2>&1");
  EXPECT_EQ(allowed,
            "for ip in $(wg show wg0 allowed-ips 2> /dev/null); do [[ \"$ip\" "
            "== */32 ]] && echo ${ip%/32} || echo -n ''; done");
  // A failed wg is replaced by the line _ 0, so awk prints 0, which getHandshakeAge turns into -1
  // just as for a peer without a handshake.
  EXPECT_EQ(hs,
            "{ wg show wg0 latest-handshakes 2>/dev/null || echo '_ 0'; } | "
            "awk '{print $2}'");
  EXPECT_EQ(ping,
            "{ ping -n -I wg0 -c1 -W 1 10.1.0.2 2> /dev/null || echo ''; } | "
            "sed -n 's/.*time=\\([0-9.]\\+\\) ms.*/\\1/p'");
}

TEST(ProbeCommandsTest, HostileNamesAreQuoted) {
  EXPECT_EQ(LinkCheckCommand("a;b"), "ip link show 'a;b' up >/dev/null 2>&1");
  EXPECT_EQ(PingCommand("x", "1.2.3.4;reboot").find(";reboot "),
            std::string::npos);
}

TEST(OutputTextTest, OnlyOneLineFeedRemoved) {
  EXPECT_EQ(OutputText("a\n"), "a");
  EXPECT_EQ(OutputText("a\n\n"), "a\n");
  EXPECT_EQ(OutputText("a\r\n"), "a\r");
  EXPECT_EQ(OutputText(" a "), " a ");
  EXPECT_EQ(OutputText(""), "");
}

TEST(GetProbeTest, Outcomes) {
  const std::string link = LinkCheckCommand("wg.a");
  struct Case {
    const char* name;
    bool link_ok;
    CommandResult allowed;
    std::string want;
    size_t commands;
  } cases[] = {
      {"link down", false, Ok("10.1.0.2\n"), "", 1},
      {"query fails", true, Fail("exit status 1"), "", 2},
      {"no /32", true, Ok(""), "", 2},
      {"one", true, Ok("10.1.0.2\n"), "10.1.0.2", 2},
      {"two", true, Ok("10.1.0.2\n10.1.0.3\n"), "10.1.0.2\n10.1.0.3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner([&](const std::string& cmd) {
      if (cmd == link) return c.link_ok ? Ok() : Fail("exit status 1");
      return c.allowed;
    });
    EXPECT_EQ(GetProbe(runner, "wg.a"), c.want);
    EXPECT_EQ(runner.commands.size(), c.commands);
  }
}

TEST(GetProbeTest, RealShellTurnsAllowedIpsIntoAddresses) {
  // A fake `wg` first on PATH, run by real bash through the real template.
  testing::TempDir dir;
  dir.Write("wg",
            "#!/bin/sh\n"
            "printf 'KEY1=\\t10.1.0.2/32 10.8.0.0/16\\nKEY2=\\t10.1.0.3/32 "
            "fd00::/32\\n'\n",
            0755);
  dir.Write("ip", "#!/bin/sh\nexit 0\n", 0755);
  testing::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  testing::ScopedEnv shell(kEnvShellCmd, std::nullopt);
  EXPECT_EQ(GetProbe(*ShellRunner(), "wg.a"), "10.1.0.2\n10.1.0.3\nfd00::");
}

TEST(GetHandshakeAgeTest, Outcomes) {
  FakeClock clock;
  clock.wall = 1'700'000'000;
  struct Case {
    const char* name;
    CommandResult result;
    // The age is the clock less the handshake, 1700000000 - 1699999970 = 30, and a handshake later
    // than the clock gives a negative one. A time of 0, no line, two lines or a failed command
    // give -1.
    int64_t want;
  } cases[] = {
      {"one peer", Ok("1699999970\n"), 30},
      {"never", Ok("0\n"), -1},
      {"two peers", Ok("1699999970\n1699999960\n"), -1},
      {"no peers", Ok(""), -1},
      {"runner error", Fail("exit status 1"), -1},
      {"future", Ok("1700003600\n"), -3600},
      {"extreme", Ok("-9223372036854775808\n"),
       // wraps in two's complement
       static_cast<int64_t>(uint64_t{1'700'000'000} + (uint64_t{1} << 63))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner([&](const std::string&) { return c.result; });
    EXPECT_EQ(getHandshakeAge(runner, clock, "wg.a"), c.want);
    EXPECT_EQ(runner.commands,
              std::vector<std::string>{HandshakeCommand("wg.a")});
  }
}

TEST(ParseMillisecondsTest, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"12", 12.0}, {"12.5", 12.5}, {"12.", 12.0}, {".5", 0.5},
      {"", {}},     {".", {}},      {"1.2.3", {}}, {"1\n2", {}},
      {" 1", {}},   {"1e3", {}},    {"-1", {}},    {"1,5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMilliseconds(c.text), c.want);
  }
  // Digits past the range of a double, about 1.8e308, are read as infinity and are not a parse
  // failure.
  EXPECT_EQ(ParseMilliseconds(std::string(400, '9')),
            std::numeric_limits<double>::infinity());
  std::optional<double> tiny =
      ParseMilliseconds("." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
}

TEST(ProbeRttTest, ReadingsTable) {
  struct Case {
    std::vector<CommandResult> attempts;
    // The mean covers only the pings that gave a reading, and is cut, not rounded: 0.3 + 0.6 is a
    // hair under 0.9 in binary, so half of it gives 449 microseconds. With no reading the result
    // is -1, while 0 is a real round trip.
    int64_t want;
  } cases[] = {
      {{Ok("23.4\n"), Ok("24.1\n")}, 23750},
      {{Ok("0.3\n"), Ok("0.6\n")}, 449},
      {{Ok("1.005\n"), Ok("\n")}, 1004},
      {{Fail("exit status 1"), Ok("1.005\n")}, 1004},
      {{Ok("0.043\n"), Ok("")}, 43},
      {{Ok("\n"), Ok("\n")}, -1},
      {{Ok("1.2.3\n"), Ok("5\n5\n")}, -1},
      {{Ok("0\n"), Ok("0\n")}, 0},
      {{Ok(std::string(400, '9') + "\n"), Ok("1\n")},
       std::numeric_limits<int64_t>::max()},
      {{Ok("9300000000000000\n"), Ok("\n")},
       std::numeric_limits<int64_t>::max()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    size_t n = 0;
    FakeRunner runner(
        [&](const std::string&) { return cases[i].attempts[n++]; });
    EXPECT_EQ(probeRtt(runner, "wg.a", "10.1.0.2"), cases[i].want);
    ASSERT_EQ(runner.commands.size(), 2u);
    EXPECT_EQ(runner.commands[0], PingCommand("wg.a", "10.1.0.2"));
    EXPECT_EQ(runner.commands[1], runner.commands[0]);
  }
}

TEST(ProbeRttTest, OnlyTheFirstAddressIsPinged) {
  FakeRunner runner([](const std::string&) { return Ok("1\n"); });
  probeRtt(runner, "wg.a", "10.1.0.2\n10.1.0.3;reboot");
  EXPECT_EQ(runner.commands[0], PingCommand("wg.a", "10.1.0.2"));
}

TEST(MeanMicrosecondsTest, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(MeanMicroseconds(23.4 + 24.1, 2), 23750);
  // 9.3e15 ms is 9.3e18 microseconds, above the int64_t limit of about 9.22e18. Converting such a
  // double is undefined in C++, so the value has to be clamped and not just cast.
  EXPECT_EQ(MeanMicroseconds(9.3e15, 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MeanMicroseconds(-9.3e15, 1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MeanMicroseconds(INFINITY, 1), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace lanefold
