// The control socket on an event loop driven by hand: what may stand at its
// path, and how it treats its clients, on a fake clock.
#include "host/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::TempDir;

// A unix stream socket connected to `path`, non-blocking; -1 on failure.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket bound and listening at `path`; with `keep` false it is closed
// at once, leaving the file behind as a crashed daemon would.
int ListenAt(const std::string& path, bool keep) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  if (keep) return fd;
  close(fd);
  return -1;
}

// What has arrived on `fd`, and whether the server closed it.
struct Received {
  std::string text;
  bool closed = false;
};
Received Take(int fd) {
  Received r;
  char buf[4096];
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.closed = n == 0 || errno == ECONNRESET;
    return r;
  }
}

// The names in `dir` but `keep`: what Open left behind.
std::vector<std::string> Leftovers(const TempDir& dir,
                                   const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != keep) names.push_back(e.path().filename());
  }
  return names;
}

TEST(ControlSocketTest, WhatStandsAtThePath) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const TempDir& dir)> setup;
    // Empty: opened; else the error's text after the path.
    std::string error;
  } cases[] = {
      {"nothing", [](const std::string&, const TempDir&) {}, ""},
      {"a socket left by a crash",
       [](const std::string& path, const TempDir&) { ListenAt(path, false); },
       ""},
      {"a symbolic link to a free name",
       [](const std::string& path, const TempDir& dir) {
         ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), path.c_str()), 0);
       },
       ": is a symbolic link; refusing to use it"},
      {"a symbolic link to a stale socket",
       [](const std::string& path, const TempDir& dir) {
         ListenAt(dir.File("old"), false);
         ASSERT_EQ(symlink(dir.File("old").c_str(), path.c_str()), 0);
       },
       ": is a symbolic link; refusing to use it"},
      {"a regular file",
       [](const std::string& path, const TempDir&) {
         testing::WriteFile(path, "keep me", 0644);
       },
       ": exists and is not a socket; refusing to replace it"},
      {"a directory",
       [](const std::string& path, const TempDir&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       },
       ": exists and is not a socket; refusing to replace it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("control");
    c.setup(path, dir);
    struct stat before;
    const bool existed = lstat(path.c_str(), &before) == 0;
    Error err;
    std::unique_ptr<ControlSocket> s = ControlSocket::Open(path, &err);
    if (!c.error.empty()) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(err.text(), "control socket " + path + c.error);
      // Left exactly as it was.
      struct stat after;
      ASSERT_EQ(lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      continue;
    }
    ASSERT_NE(s, nullptr) << err.text();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (existed) {
      EXPECT_NE(st.st_ino, before.st_ino);
    }
    // Nothing left of the private directory it was bound in.
    EXPECT_EQ(Leftovers(dir, "control"), std::vector<std::string>{});
    s.reset();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "removed on close";
  }
}

// Whatever the umask, the socket is 0600 from the start: it is bound in a
// directory only its owner can enter, and renamed into place.
TEST(ControlSocketTest, NeverWorldAccessible) {
  TempDir dir;
  const mode_t old = umask(0);
  Error err;
  std::unique_ptr<ControlSocket> s =
      ControlSocket::Open(dir.File("control"), &err);
  umask(old);
  ASSERT_NE(s, nullptr) << err.text();
  struct stat st;
  ASSERT_EQ(lstat(dir.File("control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ControlSocketTest, RefusesWhatItCannotTake) {
  TempDir dir;
  const int live = ListenAt(dir.File("live"), true);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.File("live"),
       ": another process answers on it; is lanefold already running?"},
      {"relative/control", ": not an absolute path"},
      {"/" + std::string(120, 'x'), ": path too long for a unix socket"},
      {dir.File("missing/control"), ": cannot make a private directory in " +
                                        dir.File("missing") +
                                        ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err;
    EXPECT_EQ(ControlSocket::Open(c.path, &err), nullptr);
    EXPECT_EQ(err.text(), "control socket " + c.path + c.error);
  }
  // The live socket still answers.
  const int fd = Connect(dir.File("live"));
  EXPECT_GE(fd, 0);
  close(fd);
  close(live);
}

// The directory decides too: one that another user could write in would
// let that user rename a socket of its own over the daemon's.
TEST(ControlSocketTest, TheDirectoryNoOtherUserWrites) {
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  struct Case {
    mode_t mode;
    bool others_own;  // owned by another user (needs root)
    bool opened;
  } cases[] = {
      {0700, false, true},  {0755, false, true},  {01777, false, true},
      {0770, false, false}, {0777, false, false}, {0722, false, false},
      {0755, true, false},  {01777, true, false}, {01770, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " owned by "
                                      << (c.others_own ? "another" : "us"));
    if (c.others_own && !root) continue;
    TempDir dir;
    const std::string sub = dir.File("run");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
    if (c.others_own) {
      ASSERT_EQ(chown(sub.c_str(), nobody, nobody), 0);
    }
    Error err;
    std::unique_ptr<ControlSocket> s =
        ControlSocket::Open(sub + "/control", &err);
    if (c.opened) {
      EXPECT_NE(s, nullptr) << err.text();
      continue;
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err.text(), "control socket " + sub + "/control: its directory " +
                              sub +
                              " can be written by other users, who could put "
                              "a socket of their own in its place; use one "
                              "only root or the daemon's user can write");
    EXPECT_EQ(Leftovers(dir, "run"), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(sub)) << "nothing made there";
  }
}

// Every path that fits an address is taken, however little room that leaves
// the private directory beside it, whose name is longer than most sockets'.
TEST(ControlSocketTest, ThePathsThatFitAnAddress) {
  TempDir dir;
  if (dir.path().size() > 50) GTEST_SKIP() << "a long temporary directory";
  const size_t fits = sizeof(sockaddr_un{}.sun_path) - 1;  // and its NUL
  struct Case {
    size_t dir_len;
    size_t path_len;
  } cases[] = {
      {60, fits}, {88, fits}, {89, fits}, {100, fits - 1}, {fits - 2, fits}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dir_len << " " << c.path_len);
    const std::string sub =
        dir.path() + "/" + std::string(c.dir_len - dir.path().size() - 1, 'd');
    ASSERT_EQ(sub.size(), c.dir_len);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string name(c.path_len - c.dir_len - 1, 'c');
    const std::string path = sub + "/" + name;
    Error err;
    std::unique_ptr<ControlSocket> s = ControlSocket::Open(path, &err);
    ASSERT_NE(s, nullptr) << err.text();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int fd = Connect(path);
    EXPECT_GE(fd, 0) << "clients reach it at its path";
    if (fd >= 0) close(fd);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sub))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name});
    s.reset();
    std::filesystem::remove_all(sub);
  }
  Error err;
  const std::string over =
      dir.path() + "/" + std::string(fits - dir.path().size(), 'c');
  EXPECT_EQ(ControlSocket::Open(over, &err), nullptr);
  EXPECT_EQ(err.text(),
            "control socket " + over + ": path too long for a unix socket");
}

// A socket at the path that is no longer the one bound is not removed.
TEST(ControlSocketTest, CloseLeavesAnotherFileAlone) {
  TempDir dir;
  Error err;
  std::unique_ptr<ControlSocket> s =
      ControlSocket::Open(dir.File("control"), &err);
  ASSERT_NE(s, nullptr) << err.text();
  ASSERT_EQ(unlink(dir.File("control").c_str()), 0);
  testing::WriteFile(dir.File("control"), "someone else's", 0600);
  s.reset();
  EXPECT_EQ(testing::ReadFile(dir.File("control")), "someone else's");
}

class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err;
    socket_ = ControlSocket::Open(dir_.File("control"), &err);
    ASSERT_NE(socket_, nullptr) << err.text();
    socket_->Serve(events_, [this](std::string_view request) {
      requests_.emplace_back(request);
      return answer_.empty() ? "answer to " + std::string(request) + "\n"
                             : answer_;
    });
  }
  void TearDown() override {
    if (socket_) socket_->Stop();
    for (int fd : fds_) close(fd);
  }
  int Client() {
    const int fd = Connect(dir_.File("control"));
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Turns of the loop without waiting: every handler with work runs.
  void Turn(int n = 3) {
    for (int i = 0; i < n; ++i) events_.RunOnce(false);
  }
  void Advance(int64_t ns) {
    clock_.SetBootNanoseconds(clock_.BootNanoseconds() + ns);
    Turn();
  }

  TempDir dir_;
  testing::FakeClock clock_;
  EventLoop events_{clock_};
  std::unique_ptr<ControlSocket> socket_;
  std::vector<std::string> requests_;
  std::string answer_;
  std::vector<int> fds_;
};

// What a client sends, and what it gets before the server closes.
TEST_F(ServedTest, OneRequestOneAnswer) {
  struct Case {
    const char* what;
    std::string send;
    bool half_close;
    std::optional<std::string> request;  // what the answer was asked
    std::string answer;
  } cases[] = {
      {"a line", "status\n", false, "status", "answer to status\n"},
      {"a line and more, unread", "status\nstatus json\n", false, "status",
       "answer to status\n"},
      {"no line feed, then a half-close", "status json", true, "status json",
       "answer to status json\n"},
      {"an empty line", "\n", false, "", "answer to \n"},
      {"a half-close alone", "", true, std::nullopt, ""},
      {"the longest request",
       std::string(ControlSocket::kMaxRequest, 'a') + "\n", false,
       std::string(ControlSocket::kMaxRequest, 'a'),
       "answer to " + std::string(ControlSocket::kMaxRequest, 'a') + "\n"},
      {"one byte too long",
       std::string(ControlSocket::kMaxRequest + 1, 'a') + "\n", false,
       std::nullopt, "error: request longer than 256 bytes\n"},
      {"far too long, never ended", std::string(4000, 'a'), false, std::nullopt,
       "error: request longer than 256 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    requests_.clear();
    const int fd = Client();
    ASSERT_EQ(send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.send.size()));
    if (c.half_close) shutdown(fd, SHUT_WR);
    Turn(4);
    const Received r = Take(fd);
    EXPECT_EQ(r.text, c.answer);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(socket_->clients(), 0u);
    if (c.request) {
      EXPECT_EQ(requests_, std::vector<std::string>{*c.request});
    } else {
      EXPECT_EQ(requests_, std::vector<std::string>{});
    }
  }
}

// A request in pieces is put together; a client that stops before its line
// feed is dropped at its deadline, not before, and is never answered.
TEST_F(ServedTest, SilentAndSlowClients) {
  const int silent = Client();
  const int slow = Client();
  Turn();
  ASSERT_EQ(socket_->clients(), 2u);
  send(slow, "sta", 3, MSG_NOSIGNAL);
  Advance(ControlSocket::kClientTimeoutNs / 2);
  send(slow, "tus\n", 4, MSG_NOSIGNAL);
  Turn();
  EXPECT_EQ(Take(slow).text, "answer to status\n");
  EXPECT_EQ(socket_->clients(), 1u);
  Advance(ControlSocket::kClientTimeoutNs / 2 - 1);
  EXPECT_EQ(socket_->clients(), 1u);
  EXPECT_FALSE(Take(silent).closed);
  Advance(1);
  EXPECT_EQ(socket_->clients(), 0u);
  const Received r = Take(silent);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(requests_, std::vector<std::string>{"status"});
}

// A request of the longest length is taken however its bytes arrive, the
// line feed apart included; one byte more is refused.
TEST_F(ServedTest, TheLongestRequestInPieces) {
  const std::string longest(ControlSocket::kMaxRequest, 'a');
  struct Case {
    std::vector<std::string> pieces;
    std::string answer;
  } cases[] = {
      {{longest, "\n"}, "answer to " + longest + "\n"},
      {{longest.substr(1), "a\n"}, "answer to " + longest + "\n"},
      {{"a", longest.substr(1) + "\n"}, "answer to " + longest + "\n"},
      {{longest, "a\n"}, "error: request longer than 256 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces[0].size());
    const int fd = Client();
    for (const std::string& piece : c.pieces) {
      EXPECT_EQ(Take(fd).text, "") << "answered before the line feed";
      ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(piece.size()));
      Turn();
    }
    const Received r = Take(fd);
    EXPECT_EQ(r.text, c.answer);
    EXPECT_TRUE(r.closed);
  }
}

// A client has two seconds from its accept, on the loop's clock, to send its
// request and take its answer: held to the nanosecond before, dropped at it.
TEST_F(ServedTest, TwoSecondsPerClient) {
  answer_ = std::string(8 << 20, 'x');  // more than it takes unread
  const int silent = Client();
  const int unread = Client();
  Turn();
  send(unread, "status\n", 7, MSG_NOSIGNAL);
  Turn();
  ASSERT_EQ(socket_->clients(), 2u);
  Advance(1'999'999'999);
  EXPECT_EQ(socket_->clients(), 2u);
  Advance(1);
  EXPECT_EQ(socket_->clients(), 0u);
  EXPECT_TRUE(Take(silent).closed);
}

// An answer larger than the socket's buffers goes out as the client makes
// room, all of it, before the client's deadline.
TEST_F(ServedTest, ALargeAnswerGoesOutWhole) {
  answer_.resize(4 << 20);
  for (size_t i = 0; i < answer_.size(); ++i)
    answer_[i] = static_cast<char>('a' + i % 23);
  const int fd = Client();
  send(fd, "status\n", 7, MSG_NOSIGNAL);
  Turn();
  Received all = Take(fd);
  ASSERT_LT(all.text.size(), answer_.size()) << "fits a buffer: no test";
  for (int64_t t = 0; !all.closed && t < ControlSocket::kClientTimeoutNs;
       t += ControlSocket::kRetryNs) {
    Advance(ControlSocket::kRetryNs);
    const Received r = Take(fd);
    all.text += r.text;
    all.closed = r.closed;
  }
  EXPECT_TRUE(all.closed);
  EXPECT_EQ(all.text.size(), answer_.size());
  EXPECT_TRUE(all.text == answer_) << "not the answer, in order";
  EXPECT_EQ(socket_->clients(), 0u);
}

// An answer the client does not read is kept and tried again until the
// deadline, then dropped; the loop never waits for it, and a reader that
// comes in the meantime is answered.
TEST_F(ServedTest, AClientThatNeverReads) {
  answer_ = std::string(8 << 20, 'x');  // more than a socket's buffers hold
  const int idle = Client();
  send(idle, "status\n", 7, MSG_NOSIGNAL);
  Turn();
  ASSERT_EQ(socket_->clients(), 1u);
  ASSERT_TRUE(events_.NextTimer().has_value());

  answer_.clear();
  const int other = Client();
  send(other, "status\n", 7, MSG_NOSIGNAL);
  Turn();
  EXPECT_EQ(Take(other).text, "answer to status\n");

  for (int64_t t = 0; t < ControlSocket::kClientTimeoutNs;
       t += ControlSocket::kRetryNs) {
    Advance(ControlSocket::kRetryNs);
  }
  EXPECT_EQ(socket_->clients(), 0u);
  // What it got is a part of the answer, then the end.
  const Received r = Take(idle);
  EXPECT_LT(r.text.size(), size_t{8} << 20);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(events_.NextTimer().has_value()) << "no timer left behind";
}

// At most kMaxClients at once; one more is told and closed, and the slots
// free up as clients go.
TEST_F(ServedTest, ManyClientsAtOnce) {
  std::vector<int> held;
  for (size_t i = 0; i < ControlSocket::kMaxClients; ++i)
    held.push_back(Client());
  Turn();
  ASSERT_EQ(socket_->clients(), ControlSocket::kMaxClients);
  const int extra = Client();
  Turn();
  Received r = Take(extra);
  EXPECT_EQ(r.text, "error: too many clients at once; try again\n");
  EXPECT_TRUE(r.closed);
  for (int fd : held) send(fd, "status\n", 7, MSG_NOSIGNAL);
  Turn();
  for (int fd : held) EXPECT_EQ(Take(fd).text, "answer to status\n");
  EXPECT_EQ(socket_->clients(), 0u);
  const int later = Client();
  send(later, "status\n", 7, MSG_NOSIGNAL);
  Turn();
  EXPECT_EQ(Take(later).text, "answer to status\n");
}

// A stop drops every client and takes no more; the socket stays bound
// until the object goes.
TEST_F(ServedTest, StopDropsClients) {
  const int fd = Client();
  Turn();
  ASSERT_EQ(socket_->clients(), 1u);
  socket_->Stop();
  EXPECT_EQ(socket_->clients(), 0u);
  EXPECT_TRUE(Take(fd).closed);
  EXPECT_FALSE(events_.NextTimer().has_value());
  socket_.reset();
  EXPECT_NE(access(dir_.File("control").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lanefold
