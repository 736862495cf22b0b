// Ownership of one file descriptor: closed when the holder goes away or is
// reset. Movable, not copyable. Not thread-safe; the owner's thread rules
// apply.
#ifndef LANEFOLD_BASE_SCOPED_FD_H_
#define LANEFOLD_BASE_SCOPED_FD_H_

#include <unistd.h>

#include <utility>

namespace lanefold {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the held descriptor, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_SCOPED_FD_H_
