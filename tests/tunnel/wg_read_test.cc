#include "tunnel/wg_read.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeRunner;
using testing::FakeUapiServer;
using testing::LogCapture;
using testing::TempDir;

constexpr char kAnswer[] =
    "private_key=00\n"
    "public_key=b8\n"
    "last_handshake_time_sec=1700000000\n"
    "allowed_ip=10.8.255.2/32\n"
    "allowed_ip=fd00::2/128\n"
    "errno=0\n\n";

// These names are no kernel interface here, so the kernel's answer is
// always an error and the control socket is what is read.
TEST(HostWireGuardReaderTest, TheControlSocketAnswersWithoutAProgram) {
  TempDir dir;
  FakeUapiServer server(dir.path(), "wg.a", kAnswer);
  FakeRunner runner;
  LogCapture log;
  HostWireGuardReader reader(runner, dir.path());
  for (int i = 0; i < 3; ++i) {
    const std::optional<WgDumpTunnel> t = reader.Read("wg.a");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->probe, "10.8.255.2\nfd00::2");
    EXPECT_EQ(t->handshake, 1700000000);
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(log.messages().empty());
}

// Neither way answers: the tunnel is read with wg show from then on, and
// said once per tunnel with both reasons.
TEST(HostWireGuardReaderTest, WgShowOnlyWhenNeitherAnswersSaidOnce) {
  TempDir dir;
  FakeRunner runner([](const std::string& c) {
    if (c == "timeout 1 wg show wg.a dump")
      return testing::Ok(
          "PRIV\tPUB\t51820\toff\n"
          "KEY\t(none)\t(none)\t10.8.255.2/32\t5\t0\t0\toff\n");
    return testing::Fail("exit status 1");
  });
  LogCapture log;
  HostWireGuardReader reader(runner, dir.path());
  for (int i = 0; i < 2; ++i) {
    const std::optional<WgDumpTunnel> a = reader.Read("wg.a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->probe, "10.8.255.2");
    EXPECT_FALSE(reader.Read("wg.b").has_value());  // its wg show fails
    EXPECT_FALSE(reader.Read("wg;b").has_value());
  }
  EXPECT_EQ(
      runner.commands,
      (std::vector<std::string>{
          "timeout 1 wg show wg.a dump", "timeout 1 wg show wg.b dump",
          "timeout 1 wg show 'wg;b' dump", "timeout 1 wg show wg.a dump",
          "timeout 1 wg show wg.b dump", "timeout 1 wg show 'wg;b' dump"}));
  const std::vector<std::string> said = log.messages();
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(
      said[0].rfind("wg.a: WireGuard not readable in process (netlink: ", 0),
      0u)
      << said[0];
  EXPECT_NE(said[0].find("; wireguard socket: " + dir.File("wg.a.sock")),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[0].find("): reading it with wg show"), std::string::npos);
  EXPECT_EQ(said[1].rfind("wg.b: ", 0), 0u) << said[1];
}

// The tunnel is read where it answered last: the control socket first once
// it answered in place of the kernel, the kernel first again once it
// answered in place of the socket. Each way gives an address of its own,
// so the answer says which was read.
TEST(HostWireGuardReaderTest, AsksFirstWhereTheTunnelAnsweredLast) {
  TempDir dir;
  FakeRunner runner;
  LogCapture log;
  HostWireGuardReader reader(runner, dir.path());
  bool kernel_answers = false;
  int kernel_asked = 0;
  reader.TEST_set_kernel_read([&](const std::string& ifc, WgDevice& out) {
    ++kernel_asked;
    EXPECT_EQ(ifc, "wg.a");
    out = WgDevice();
    if (!kernel_answers) return Error::New("netlink: No such device");
    WgPeer& peer = out.peers.emplace_back();
    peer.publicKey = "k";
    peer.handshake = 1700000000;
    peer.allowedIps.push_back(*ParseWgAllowedIp("10.8.255.9/32"));
    return Error::None();
  });
  std::unique_ptr<FakeUapiServer> server;
  struct Step {
    const char* what;
    bool kernel;
    bool socket;
    const char* probe;  // what is read: the socket's .2, the kernel's .9
    int kernel_asked;   // in this read
  } steps[] = {
      {"the socket alone answers", false, true, "10.8.255.2", 1},
      {"both answer: the socket, asked first", true, true, "10.8.255.2", 0},
      {"the socket is gone: the kernel", true, false, "10.8.255.9", 1},
      {"both answer: the kernel, asked first", true, true, "10.8.255.9", 1},
      {"the kernel's is gone: the socket", false, true, "10.8.255.2", 1},
      {"both answer: the socket again", true, true, "10.8.255.2", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    kernel_answers = step.kernel;
    if (!step.socket) server.reset();
    if (step.socket && !server)
      server = std::make_unique<FakeUapiServer>(dir.path(), "wg.a", kAnswer);
    kernel_asked = 0;
    const std::optional<WgDumpTunnel> t = reader.Read("wg.a");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->probe.substr(0, t->probe.find('\n')), step.probe);
    EXPECT_EQ(kernel_asked, step.kernel_asked);
  }
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(log.messages().empty());
}

// A broken control socket (garbage, an errno, none at all) that `wg show`
// cannot read past either: why is kept for the tunnel's reason, the
// socket's failure in it, until a read gives an entry again.
TEST(HostWireGuardReaderTest, AnUnreadableTunnelSaysEachWaysFailure) {
  TempDir dir;
  bool shows = false;
  FakeRunner runner([&shows](const std::string&) {
    if (shows)
      return testing::Ok(
          "PRIV\tPUB\t51820\toff\n"
          "KEY\t(none)\t(none)\t10.8.255.2/32\t5\t0\t0\toff\n");
    return testing::Fail("exit status 1",
                         "Unable to access interface: Protocol error\nmore\n");
  });
  LogCapture log;
  struct Case {
    const char* name;
    const char* answer;  // nullptr: no socket
    std::string socket;  // what the reason says of it
  } cases[] = {
      {"garbage", "what\n\n", "wireguard socket: "},
      {"an errno", "errno=5\n\n", "wireguard socket: "},
      {"no socket", nullptr,
       "wireguard socket: " + dir.File("wg.a.sock") +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeUapiServer> server;
    if (c.answer != nullptr) server.emplace(dir.path(), "wg.a", c.answer);
    HostWireGuardReader reader(runner, dir.path());
    shows = false;
    EXPECT_FALSE(reader.Read("wg.a").has_value());
    const std::string why = reader.Unreadable("wg.a");
    EXPECT_EQ(why.rfind("netlink: ", 0), 0u) << why;
    EXPECT_NE(why.find("; " + c.socket), std::string::npos) << why;
    EXPECT_NE(why.find("; wg show: exit status 1: Unable to access "
                       "interface: Protocol error"),
              std::string::npos)
        << why;
    EXPECT_EQ(why.find("more"), std::string::npos) << why;
    EXPECT_EQ(reader.Unreadable("wg.b"), "");
    shows = true;
    EXPECT_TRUE(reader.Read("wg.a").has_value());
    EXPECT_EQ(reader.Unreadable("wg.a"), "");
  }
}

}  // namespace
}  // namespace lanefold
