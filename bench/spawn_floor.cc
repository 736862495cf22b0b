/*
 * Runs one bash child, drains its stdout and stderr in a single poll loop that only counts bytes,
 * and reaps it once both pipes are finished.
 */
#include "spawn_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanefold::bench {

long SpawnFloor(const char* line, char* const* envp) {
  static const char kShell[] = "/usr/bin/bash";
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates lose close-on-exec, so they survive into bash while the original pipe ends
  // close.
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  char* argv[] = {const_cast<char*>(kShell), const_cast<char*>("-c"),
                  const_cast<char*>(line), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kShell, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  // Must precede the loop: a write end still open here would keep read from ever returning 0.
  close(out[1]);
  close(err[1]);
  long total = 0;
  if (rc == 0) {
    static char buf[65536];
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          // poll skips negative descriptors and zeroes their revents, so a finished pipe is not
          // counted twice.
          p.fd = -1;
          --open_count;
        } else {
          total += n;
        }
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (rc != 0) return -1;
  // The exit status is discarded, so a failing command still yields its byte count.
  while (waitpid(pid, nullptr, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return total;
}

}  // namespace lanefold::bench
