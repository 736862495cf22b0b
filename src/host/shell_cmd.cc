#include "host/shell_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "base/log.h"
#include "base/scoped_fd.h"
#include "host/env.h"

extern char** environ;

namespace lanefold {
namespace {

constexpr const char* kSignalTexts[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// The system's text for an error number, first letter in lower case
// ("no such file or directory"), as operators know it from other tools.
std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text != nullptr ? text : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] += 'a' - 'A';
  return out;
}

// A regular file the daemon itself may execute, as its effective user and
// groups see it (as bash decides in its own search): one with an execute
// bit for someone else only, or on a noexec mount, is passed over.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// PATH lookup of a name without a slash. Only absolute PATH entries are
// searched: a relative entry would make the shell the daemon runs as root
// depend on its working directory.
bool LookPath(const std::string& name, const char* path, std::string* found) {
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) {
        *found = std::move(candidate);
        return true;
      }
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Reads both pipes until both reach end of file. Waiting on both at once
// keeps a child that fills one pipe from stalling while we block on the
// other.
void Drain(int out_fd, int err_fd, bool pipeoutputs, std::string* out,
           std::string* errout) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* bufs[2] = {out, errout};
  const int copy_to[2] = {STDOUT_FILENO, STDERR_FILENO};
  int open_count = 2;
  char chunk[16384];
  while (open_count > 0) {
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // poll failed for want of memory: wait a little and try again. Giving
      // up would cut the output short and could leave the child blocked on
      // a full pipe while we wait for it.
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      if (pipeoutputs) WriteStream(copy_to[i], {chunk, static_cast<size_t>(n)});
      bufs[i]->append(chunk, static_cast<size_t>(n));
    }
  }
}

class ShellCommandRunner : public CommandRunner {
 public:
  CommandResult Run(const std::string& command, bool pipeoutputs) override {
    return RunCommand(command, pipeoutputs);
  }
};

}  // namespace

bool FindShellProgram(const std::string& shell, const char* path_var,
                      std::string* found) {
  if (shell.empty()) return false;
  if (shell.find('/') == std::string::npos)
    return LookPath(shell, path_var, found);
  if (!IsExecutableFile(shell)) return false;
  *found = shell;
  return true;
}

std::string SignalText(int signo) {
  if (signo >= 1 && signo <= 31) return kSignalTexts[signo];
  return "signal " + std::to_string(signo);
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::string();
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown " + std::to_string(status);
}

CommandResult RunCommand(const std::string& command, bool pipeoutputs) {
  CommandResult result;
  const std::string shell = GetEnvOrDefault(kEnvShellCmd, kDefaultShellCmd);
  if (shell.empty()) {
    result.err = Error::New("exec: no command");
    return result;
  }
  std::string path = shell;
  if (shell.find('/') == std::string::npos &&
      !LookPath(shell, getenv("PATH"), &path)) {
    result.err = Error::New("exec: \"" + shell +
                            "\": executable file not found in $PATH");
    return result;
  }

  // Every way the shell can fail to start reads the same to the operator.
  const auto start_failed = [&](int err) {
    result.err = Error::New("fork/exec " + path + ": " + ErrnoText(err));
    return result;
  };

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return start_failed(errno);
  ScopedFd out_read(fds[0]), out_write(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) return start_failed(errno);
  ScopedFd err_read(fds[0]), err_write(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return start_failed(rc);
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return start_failed(rc);
  }

  // The daemon blocks the signals it takes synchronously (SIGINT, SIGTERM,
  // SIGQUIT, SIGHUP, SIGUSR1) in every thread and ignores SIGPIPE; a child
  // must start with the default dispositions and an empty mask, or a shell
  // could not be stopped by those signals.
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                          O_RDONLY, 0);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, out_write.get(),
                                          STDOUT_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, err_write.get(),
                                          STDERR_FILENO);

  pid_t pid = -1;
  if (rc == 0) {
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(command.c_str()), nullptr};
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_failed(rc);

  // Our copies of the write ends must go, or the reads never see EOF.
  out_write.Reset();
  err_write.Reset();

  Drain(out_read.get(), err_read.get(), pipeoutputs, &result.out,
        &result.errout);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = Error::New("wait: " + ErrnoText(errno));
      return result;
    }
  }
  std::string text = WaitStatusText(status);
  if (!text.empty()) result.err = Error::New(std::move(text));
  return result;
}

CommandRunner* ShellRunner() {
  static ShellCommandRunner runner;
  return &runner;
}

}  // namespace lanefold
