#include "host/shell_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "host/env.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(RunCommandTest, ExitStatusesAndStreams) {
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  struct Case {
    const char* command;
    bool failed;
    const char* err;
    const char* out;
    const char* errout;
  } cases[] = {
      {"echo hi", false, "", "hi\n", ""},
      {"exit 3", true, "exit status 3", "", ""},
      {"echo -n x >&2", false, "", "", "x"},
      {"echo o; echo e >&2; exit 1", true, "exit status 1", "o\n", "e\n"},
      {"cat", false, "", "", ""},  // stdin is /dev/null: EOF at once
      {"kill -TERM $$", true, "signal: terminated", "", ""},
      {"kill -INT $$", true, "signal: interrupt", "", ""},
      {"kill -USR1 $$", true, "signal: user defined signal 1", "", ""},
      {"echo \"$0\"", false, "", "/usr/bin/bash\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = RunCommand(c.command, false);
    EXPECT_EQ(r.err.failed(), c.failed);
    if (c.failed) {
      EXPECT_EQ(r.err.text(), c.err);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.errout, c.errout);
  }
}

TEST(RunCommandTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  // 4 MiB on each stream, written alternately in chunks larger than a pipe
  // buffer: a runner that reads one stream to its end first would stall.
  CommandResult r = RunCommand(
      "for i in $(seq 64); do head -c 65536 /dev/zero | tr '\\0' a; "
      "head -c 65536 /dev/zero | tr '\\0' b >&2; done",
      false);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.out, std::string(64 * 65536, 'a'));
  EXPECT_EQ(r.errout, std::string(64 * 65536, 'b'));
}

TEST(RunCommandTest, ShellSelection) {
  TempDir dir;
  // A fake shell that records the arguments it was given.
  dir.Write("fakesh",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
            "echo ran\n",
            0755);
  dir.Write("notexec", "#!/bin/sh\necho no\n", 0644);
  dir.Write("garbage", "\x7f\x01\x02 not a program", 0755);

  {
    ScopedEnv shell(kEnvShellCmd, dir.File("fakesh"));
    CommandResult r = RunCommand("a b; c", false);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(dir.Read("argv"), "-c\na b; c\n");
  }
  {
    ScopedEnv path("PATH", "/nonexistent:" + dir.path());
    ScopedEnv shell(kEnvShellCmd, "fakesh");
    CommandResult r = RunCommand("x", false);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.out, "ran\n");
  }

  struct Case {
    std::optional<std::string> shell;
    std::string err;
  } cases[] = {
      {"", "exec: no command"},
      {"nosuchshell-xyz",
       "exec: \"nosuchshell-xyz\": executable file not found in $PATH"},
      {dir.File("missing"),
       "fork/exec " + dir.File("missing") + ": no such file or directory"},
      {dir.File("notexec"),
       "fork/exec " + dir.File("notexec") + ": permission denied"},
      {dir.File("garbage"),
       "fork/exec " + dir.File("garbage") + ": exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.shell);
    ScopedEnv shell(kEnvShellCmd, c.shell);
    CommandResult r = RunCommand("echo hi", false);
    ASSERT_TRUE(r.err.failed());
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.errout, "");
  }
}

TEST(RunCommandTest, ChildSeesNoDescriptorOfOurs) {
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  // Descriptors this test process inherited without close-on-exec may show
  // up in the child; everything the runner opens must not.
  std::set<std::string> allowed = {"0", "1", "2"};
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) allowed.insert(std::to_string(fd));
  }
  CommandResult r =
      // ls runs as bash's child and lists bash's descriptors, not its own.
      RunCommand("ls -1 /proc/$$/fd; true", false);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  std::istringstream in(r.out);
  std::string fd;
  while (std::getline(in, fd)) EXPECT_TRUE(allowed.count(fd)) << "fd " << fd;
}

// A bare SHELL_CMD resolves to the first file on PATH that the daemon's user
// may execute. Root may execute anything with an execute bit, so the lookup
// runs in a child that has become an unprivileged user.
TEST(RunCommandTest, PathLookupSkipsFilesTheUserCannotExecute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  for (const char* sub : {"a", "b"}) {
    mkdir(dir.File(sub).c_str(), 0755);
    // Owned by root: mode 0700 leaves it to root alone.
    dir.Write(std::string(sub) + "/fakesh",
              std::string("#!/bin/sh\necho ") + sub + "\n",
              sub[0] == 'a' ? 0700 : 0755);
  }
  ScopedEnv path("PATH", dir.File("a") + ":" + dir.File("b"));
  ScopedEnv shell(kEnvShellCmd, "fakesh");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    CommandResult r = RunCommand("x", false);
    _exit(r.err.failed() ? 1 : r.out == "b\n" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the command failed (a/fakesh taken), 2: wrong output, 3: setuid";
}

TEST(RunCommandTest, PipeOutputsCopiesBothStreams) {
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  TempDir dir;
  // Point our own stdout and stderr at files for the duration of the call.
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  dup2(out, 1);
  dup2(err, 2);
  CommandResult r = RunCommand("echo o; echo e >&2", true);
  // Standard output is copied through the log's writer thread.
  EXPECT_TRUE(FlushLog(std::chrono::seconds(10)));
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(out);
  close(err);
  EXPECT_EQ(r.out, "o\n");
  EXPECT_EQ(r.errout, "e\n");
  EXPECT_EQ(dir.Read("out"), "o\n");
  EXPECT_EQ(dir.Read("err"), "e\n");
}

TEST(RunCommandTest, ChildStartsWithDefaultSignals) {
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // With SIGTERM inherited as blocked this would hang instead of ending.
  CommandResult r = RunCommand("kill -TERM $$; sleep 5", false);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.err.failed());
  EXPECT_EQ(r.err.text(), "signal: terminated");
}

TEST(WaitStatusTextTest, Table) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), ""},
      {W_EXITCODE(3, 0), "exit status 3"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGSEGV), "signal: segmentation fault"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG,
       "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, 34), "signal: signal 34"},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitStatusText(c.status), c.text);
}

// Every standard signal by its name in <signal.h>, so the table is checked
// against the system's numbers, not against itself.
TEST(SignalTextTest, EveryStandardSignal) {
  const struct {
    int signo;
    const char* text;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
  };
  static_assert(std::size(cases) == 31);
  for (const auto& c : cases) EXPECT_EQ(SignalText(c.signo), c.text) << c.signo;
  EXPECT_EQ(SignalText(0), "signal 0");
  EXPECT_EQ(SignalText(32), "signal 32");
}

}  // namespace
}  // namespace lanefold
