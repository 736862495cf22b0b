#include "base/stream.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace lanefold {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // dropped
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      // Out of memory for the poll: wait a little and try the write again.
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if ((p.revents & POLLNVAL) != 0) return;
  }
}

void WriteStderr(std::string_view data) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  WriteAll(STDERR_FILENO, data);
}

}  // namespace lanefold
