// Shared test helpers: a readable form of arbitrary bytes, scoped
// environment variables, temporary directories, a hand-driven clock, a
// command runner that answers from a function and records every command
// line, a capture of log lines, a listener for service manager
// notifications, and a small pipe that can be kept full.
#ifndef LANEFOLD_TESTS_TEST_UTIL_H_
#define LANEFOLD_TESTS_TEST_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "host/shell_cmd.h"

namespace lanefold::testing {

// `text` with every byte outside printable ASCII written as \xHH, for
// failure messages about arbitrary bytes.
inline std::string Bytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Every byte value from `first` to 255, each alone and inside a name
// ("wg.<byte>x"), followed by the same for each of `extra`: the inputs of
// the tests that walk an escaper's whole input domain.
inline std::vector<std::string> BytesAloneAndInAName(
    int first, std::initializer_list<const char*> extra) {
  std::vector<std::string> texts;
  auto add = [&](const std::string& t) {
    texts.push_back(t);
    texts.push_back("wg." + t + "x");
  };
  for (int b = first; b <= 255; ++b) add(std::string(1, static_cast<char>(b)));
  for (const char* t : extra) add(t);
  return texts;
}

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "lanefold-test-XXXXXX")
            .string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& content,
             mode_t mode = 0644) const {
    std::string p = File(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    chmod(p.c_str(), mode);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

class FakeClock : public Clock {
 public:
  int64_t WallSeconds() override { return wall; }
  int64_t BootSeconds() override { return boot; }
  // The boot clock with `boot_ns` nanoseconds past the whole second.
  int64_t BootNanoseconds() override { return boot * 1'000'000'000 + boot_ns; }
  void Advance(int64_t seconds) {
    wall += seconds;
    boot += seconds;
  }
  int64_t wall = 1'700'000'000;
  int64_t boot = 1'000;
  int64_t boot_ns = 0;
};

// Answers each command through `handler` and records the command lines.
class FakeRunner : public CommandRunner {
 public:
  using Handler = std::function<CommandResult(const std::string&)>;
  explicit FakeRunner(Handler handler = nullptr)
      : handler_(std::move(handler)) {}
  CommandResult Run(const std::string& command, bool) override {
    commands.push_back(command);
    if (!handler_) return {};
    return handler_(command);
  }
  void set_handler(Handler h) { handler_ = std::move(h); }
  std::vector<std::string> commands;

 private:
  Handler handler_;
};

inline CommandResult Ok(std::string out = "") {
  CommandResult r;
  r.out = std::move(out);
  return r;
}
inline CommandResult Fail(std::string text, std::string errout = "") {
  CommandResult r;
  r.err = Error::New(std::move(text));
  r.errout = std::move(errout);
  return r;
}

// Captures log lines (writeLog and raw lines) for one scope.
class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSinkForTesting(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The messages of the captured lines (LogLineMessage).
  std::vector<std::string> messages();
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The message of each line of `output`, the daemon's standard output: a
// line that is not a log line is a test failure and kept whole.
inline std::vector<std::string> LogMessages(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    const size_t end = std::min(output.find('\n'), output.size() - 1);
    const std::string_view line = output.substr(0, end + 1);
    output.remove_prefix(end + 1);
    if (std::optional<std::string_view> m = LogLineMessage(line)) {
      out.emplace_back(*m);
    } else {
      ADD_FAILURE() << "not a log line: " << Bytes(line);
      out.emplace_back(line);
    }
  }
  return out;
}

inline std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  // Each captured line is one whole line as logged, even when its message
  // holds a line feed (a command's standard error).
  for (const std::string& l : lines()) {
    std::optional<std::string_view> m = LogLineMessage(l);
    EXPECT_TRUE(m.has_value()) << "not a log line: " << Bytes(l);
    out.emplace_back(m.value_or(l));
  }
  return out;
}

// A bound unix datagram socket that collects what the daemon sends.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                               name.size() + (name[0] == '@' ? 0 : 1));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifyListener() { close(fd_); }
  bool bound() const { return bound_; }
  // Reads what has arrived; returns all messages so far.
  const std::vector<std::string>& Drain() {
    char buf[256];
    struct pollfd p = {fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      messages_.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages_;
  }
  int Count(const std::string& m) {
    Drain();
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), m));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

// A pipe whose buffer is one page (capacity: 4096 when that worked), for
// outputs that fill up at once.
struct SmallPipe {
  SmallPipe() {
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    read_fd = fds[0];
    write_fd = fds[1];
    capacity = fcntl(write_fd, F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    close(read_fd);
    close(write_fd);
  }
  // Fills the buffer to the last byte, leaving the write end blocking.
  void Fill() {
    int flags = fcntl(write_fd, F_GETFL);
    fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
    std::string page(4096, '.');
    while (write(write_fd, page.data(), page.size()) > 0) {
    }
    fcntl(write_fd, F_SETFL, flags);
  }
  // Reads until `done(text)` holds, or 20 s have passed.
  template <typename F>
  std::string ReadUntil(F done) {
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {read_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  int read_fd = -1, write_fd = -1, capacity = 0;
};

// Removes the filler that Fill() put in front.
inline std::string WithoutFiller(std::string text) {
  return text.substr(std::min(text.find_first_not_of('.'), text.size()));
}

}  // namespace lanefold::testing

#endif  // LANEFOLD_TESTS_TEST_UTIL_H_
