#include "host/wg_uapi.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/scoped_fd.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::FakeUapiServer;
using testing::TempDir;

// What wireguard-go answers to "get=1": the device's keys, then each peer
// from its public key on.
constexpr char kDevice[] =
    "private_key="
    "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\n"
    "listen_port=51820\n";
constexpr char kPeerA[] =
    "public_key="
    "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
    "preshared_key="
    "0000000000000000000000000000000000000000000000000000000000000000\n"
    "protocol_version=1\n"
    "endpoint=192.0.2.1:51820\n"
    "last_handshake_time_sec=1700000000\n"
    "last_handshake_time_nsec=5\n"
    "tx_bytes=92\n"
    "rx_bytes=148\n"
    "persistent_keepalive_interval=0\n"
    "allowed_ip=10.8.255.2/32\n"
    "allowed_ip=10.8.0.0/16\n"
    "allowed_ip=fd00::2/128\n";
constexpr char kPeerB[] =
    "public_key="
    "58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376\n"
    "protocol_version=1\n"
    "last_handshake_time_sec=0\n"
    "last_handshake_time_nsec=0\n";
constexpr char kEnd[] = "errno=0\n\n";

std::string Text(const WgDevice& d) {
  std::string out;
  for (const WgPeer& p : d.peers) {
    out += p.publicKey.substr(0, 4) + " " + std::to_string(p.handshake);
    for (const IpPrefix& ip : p.allowedIps) out += " " + PrefixText(ip);
    out += ";";
  }
  return out;
}

TEST(WgUapiTest, Answers) {
  const std::string two = std::string(kDevice) + kPeerA + kPeerB + kEnd;
  struct Case {
    const char* name;
    std::string answer;
    const char* want;  // the peers; nullptr: an error
  } cases[] = {
      {"one peer", std::string(kDevice) + kPeerA + kEnd,
       "b859 1700000000 10.8.255.2/32 10.8.0.0/16 fd00::2/128;"},
      {"two peers, the second without handshake or allowed IPs", two,
       "b859 1700000000 10.8.255.2/32 10.8.0.0/16 fd00::2/128;5840 0;"},
      {"no peer", std::string(kDevice) + kEnd, ""},
      {"more after the empty line is not read", two + "junk",
       "b859 1700000000 10.8.255.2/32 10.8.0.0/16 fd00::2/128;5840 0;"},
      {"cut before the empty line", two.substr(0, two.size() - 1), nullptr},
      {"cut inside a line", two.substr(0, 100), nullptr},
      {"cut before errno", std::string(kDevice) + kPeerA + "\n", nullptr},
      {"empty", "", nullptr},
      {"an error", "errno=19\n\n", nullptr},
      {"errno not a number", "errno=x\n\n", nullptr},
      {"a line without =", std::string(kDevice) + "what\n" + kEnd, nullptr},
      {"an allowed IP before any peer",
       std::string(kDevice) + "allowed_ip=10.8.255.2/32\n" + kEnd, nullptr},
      {"an allowed IP without a length",
       std::string(kPeerB) + "allowed_ip=10.8.255.2\n" + kEnd, nullptr},
      {"an allowed IP longer than its address",
       std::string(kPeerB) + "allowed_ip=10.8.255.2/33\n" + kEnd, nullptr},
      {"a handshake that is not a number",
       std::string(kPeerB) + "last_handshake_time_sec=soon\n" + kEnd, nullptr},
      {"keys it does not know are passed over",
       std::string(kPeerB) + "future_key=1\n" + kEnd, "5840 0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WgDevice d;
    const Error err = WgDeviceFromUapi(c.answer, d);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.failed());
      EXPECT_TRUE(d.peers.empty());
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(Text(d), c.want);
    }
  }
}

TEST(WgUapiTest, PathsOnlyForPlainNames) {
  struct Case {
    std::string ifc;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"wg.a", "/run/wg/wg.a.sock"},
      {"abcdefghijklmno", "/run/wg/abcdefghijklmno.sock"},  // 15 bytes
      {"abcdefghijklmnop", nullptr},                        // 16: too long
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/b", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifc);
    const std::optional<std::string> path = WgUapiPath("/run/wg", c.ifc);
    if (c.want == nullptr) {
      EXPECT_FALSE(path.has_value()) << *path;
    } else {
      EXPECT_EQ(path.value_or("(none)"), c.want);
    }
  }
}

TEST(WgUapiTest, ReadsAServedSocket) {
  TempDir dir;
  FakeUapiServer server(dir.path(), "wg.a",
                        std::string(kDevice) + kPeerA + kPeerB + kEnd);
  WgUapiReader reader(dir.path());
  WgDevice d;
  const Error err = reader.Read("wg.a", d);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(Text(d),
            "b859 1700000000 10.8.255.2/32 10.8.0.0/16 fd00::2/128;5840 0;");
  EXPECT_EQ(server.requests(), 1);
}

TEST(WgUapiTest, NoSocketAndBadNamesAreErrors) {
  TempDir dir;
  WgUapiReader reader(dir.path());
  WgDevice d;
  const Error missing = reader.Read("wg.a", d);
  ASSERT_TRUE(missing.failed());
  EXPECT_NE(missing.text().find(dir.File("wg.a.sock")), std::string::npos)
      << missing.text();
  EXPECT_TRUE(reader.Read("../wg.a", d).failed());
}

// The connection is kept and asked again, as wireguard-go allows; one that
// the process has closed since, or a process that closes after each answer,
// costs a fresh connection and never a failed read.
TEST(WgUapiTest, KeepsTheConnectionAndReconnectsWhenItIsGone) {
  const std::string answer = std::string(kDevice) + kPeerA + kEnd;
  struct Case {
    const char* name;
    bool closeAfterAnswer;
    int connections;  // for three reads
  } cases[] = {
      {"keeps it open", false, 1},
      {"closes after each answer", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeUapiServer server(dir.path(), "wg.a", answer, false,
                          c.closeAfterAnswer);
    WgUapiReader reader(dir.path());
    for (int i = 0; i < 3; ++i) {
      WgDevice d;
      const Error err = reader.Read("wg.a", d);
      ASSERT_TRUE(err.ok()) << i << ": " << err.text();
      EXPECT_EQ(d.peers.size(), 1u);
    }
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), c.connections);
  }
  // The process restarted: its kept connection is closed, a new one is
  // made.
  TempDir dir;
  WgUapiReader reader(dir.path());
  WgDevice d;
  {
    FakeUapiServer first(dir.path(), "wg.a", answer);
    ASSERT_TRUE(reader.Read("wg.a", d).ok());
  }
  EXPECT_EQ(reader.kept(), 1u);
  FakeUapiServer second(dir.path(), "wg.a", answer);
  const Error err = reader.Read("wg.a", d);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(second.connections(), 1);
}

// A connection whose read failed or was out of shape is not kept.
TEST(WgUapiTest, KeepsNoConnectionAfterABadAnswer) {
  for (const std::string& answer :
       {std::string(kDevice) + kPeerA + "errno=19\n\n",
        std::string(kDevice) + "no equals sign\n" + kEnd}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    FakeUapiServer server(dir.path(), "wg.a", answer);
    WgUapiReader reader(dir.path());
    WgDevice d;
    EXPECT_TRUE(reader.Read("wg.a", d).failed());
    EXPECT_EQ(reader.kept(), 0u);
  }
}

// A large answer (many peers) comes in several pieces, each read as it
// comes: the read waits for the closing empty line wherever the answer is
// cut, between the two line feeds that end it too. The process is played
// on the test's thread, which writes each piece once the reader has read
// everything before it.
TEST(WgUapiTest, AnAnswerInPiecesIsReadWhole) {
  std::string answer = kDevice;
  for (int i = 0; i < 200; ++i) answer += kPeerA;
  answer += kEnd;
  std::vector<size_t> every4k;
  for (size_t at = 4096; at < answer.size(); at += 4096) every4k.push_back(at);
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where a piece ends and the next begins
  } cases[] = {
      {"in a line", {answer.size() / 2}},
      {"after a line", {std::string(kDevice).size()}},
      {"between the closing line feeds", {answer.size() - 1}},
      {"before the errno line", {answer.size() - std::string(kEnd).size()}},
      {"in 4 KiB pieces", every4k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("wg.a.sock");
    ScopedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(
        bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
        0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    EventLoop loop(*SystemClock());
    WgUapiReader reader(dir.path(), std::chrono::minutes(10));
    std::optional<Error> got;
    WgDevice d;
    reader.Start(loop, "wg.a", [&](const Error& err, WgDevice dev) {
      got = err;
      d = std::move(dev);
    });
    ScopedFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    char request[7];
    ASSERT_EQ(recv(conn.get(), request, sizeof request, MSG_WAITALL), 7);
    EXPECT_EQ(std::string(request, 7), "get=1\n\n");
    size_t from = 0;
    std::vector<size_t> ends = c.cuts;
    ends.push_back(answer.size());
    for (size_t end : ends) {
      SCOPED_TRACE(end);
      ASSERT_FALSE(got.has_value()) << got->text();
      const std::string_view piece =
          std::string_view(answer).substr(from, end - from);
      ASSERT_EQ(write(conn.get(), piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
      from = end;
      // The reader's turns: it reads what has come, all of it, a slice of
      // at most 64 KiB a turn.
      int unread = -1;
      for (int turn = 0; turn < 4 && unread != 0; ++turn) {
        loop.RunOnce(true);
        ASSERT_EQ(ioctl(conn.get(), SIOCOUTQ, &unread), 0);
      }
      EXPECT_EQ(unread, 0);
    }
    while (!got) loop.RunOnce(true);
    ASSERT_TRUE(got->ok()) << got->text();
    EXPECT_EQ(d.peers.size(), 200u);
    EXPECT_EQ(reader.kept(), 1u);
  }
}

// A long answer that is all there at once is still read a slice per turn
// of the loop, so the worker's other descriptors and timers (the read's own
// bound among them) are served while it comes in, and one that never ends
// is cut at the bound instead of holding the loop.
TEST(WgUapiTest, ALongAnswerIsReadASlicePerTurn) {
  std::string answer = kDevice;
  for (int i = 0; i < 200; ++i) answer += kPeerA;
  answer += kEnd;
  ASSERT_GT(answer.size(), 64u << 10);
  TempDir dir;
  const std::string path = dir.File("wg.a.sock");
  ScopedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(
      bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  EventLoop loop(*SystemClock());
  WgUapiReader reader(dir.path(), std::chrono::minutes(10));
  std::optional<Error> got;
  WgDevice d;
  reader.Start(loop, "wg.a", [&](const Error& err, WgDevice dev) {
    got = err;
    d = std::move(dev);
  });
  ScopedFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  char request[7];
  ASSERT_EQ(recv(conn.get(), request, sizeof request, MSG_WAITALL), 7);
  ASSERT_EQ(write(conn.get(), answer.data(), answer.size()),
            static_cast<ssize_t>(answer.size()));
  loop.RunOnce(true);
  EXPECT_FALSE(got.has_value());
  int unread = -1;
  ASSERT_EQ(ioctl(conn.get(), SIOCOUTQ, &unread), 0);
  EXPECT_GT(unread, 0);
  int turns = 1;
  while (!got) {
    loop.RunOnce(true);
    ++turns;
  }
  ASSERT_TRUE(got->ok()) << got->text();
  EXPECT_EQ(d.peers.size(), 200u);
  EXPECT_GE(turns, 2);
}

// A process that takes the request and never answers (stopped with
// SIGSTOP) holds the reader for its bound and no longer.
TEST(ProcessWgUapiTest, ASilentProcessEndsTheReadAtTheBound) {
  TempDir dir;
  FakeUapiServer server(dir.path(), "wg.a", "", /*silent=*/true);
  WgUapiReader reader(dir.path(), std::chrono::milliseconds(100));
  WgDevice d;
  const Error err = reader.Read("wg.a", d);
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("within the bound"), std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace lanefold
