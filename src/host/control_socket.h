// The control socket: a unix stream socket at an operator's path where the
// daemon answers one-line requests ("status", "status json") on the worker's
// event loop. Opt-in: the daemon opens it only when LANEFOLD_CONTROL_SOCKET
// names a path.
//
// The socket is never reachable by anyone but the daemon's user: it is
// bound inside a fresh private directory (mode 0700) beside the path, made
// mode 0600 there, and renamed into place, so no umask and no instant
// exposes it (when the path leaves that directory's longer name no room in
// an address, the directory is reached through /proc/self/fd, so any path
// that fits an address is taken). A directory that another user could write
// in (group- or world-writable and not sticky, or owned by someone other
// than root and the daemon's user) is refused: that user could rename a
// socket of its own over the daemon's. What stands at the path beforehand
// decides the start: nothing, or a socket nobody answers on (left by a
// crash), is replaced; a symbolic link, any other file, or a socket that
// answers (another daemon) is refused. On close the socket is removed if it is
// still the one bound.
//
// A client's life: it is accepted without blocking, sends one request line
// (at most kMaxRequest bytes before the line feed; a request ended by the
// client's half-close counts too), gets one answer and the connection is
// closed. Nothing a client does can hold the loop: reads and writes never
// block; a client that sends nothing in time, or does not take its answer
// in time, is dropped at its deadline on the loop's clock; at most
// kMaxClients are served at once and one more is told so and closed. Each
// client holds at most one answer, so the memory is bounded with them.
//
// Thread rules: Open on any thread; Serve, Stop and the handlers on the
// thread that runs the event loop; destruction after Stop (or without
// Serve), on any thread once the loop no longer runs.
#ifndef LANEFOLD_HOST_CONTROL_SOCKET_H_
#define LANEFOLD_HOST_CONTROL_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/scoped_fd.h"

namespace lanefold {

class ControlSocket {
 public:
  // The answer to one request (without its line feed): the text sent back.
  using Answer = std::function<std::string(std::string_view request)>;

  static constexpr size_t kMaxRequest = 256;
  static constexpr size_t kMaxClients = 16;
  // From accept to the answer taken in full.
  static constexpr int64_t kClientTimeoutNs = 2'000'000'000;
  // How often an answer the client has not made room for is tried again.
  static constexpr int64_t kRetryNs = 20'000'000;

  // Binds and listens at `path`; on failure a null pointer and `err` says
  // why in a sentence that names the path.
  static std::unique_ptr<ControlSocket> Open(const std::string& path,
                                             Error* err);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Answers requests on `events` until Stop().
  void Serve(EventLoop& events, Answer answer);
  // Drops every client and stops accepting.
  void Stop();

  size_t clients() const { return clients_.size(); }
  const std::string& path() const { return path_; }

 private:
  struct Client {
    ScopedFd fd;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool answered = false;
    std::optional<EventLoop::TimerId> deadline;
    std::optional<EventLoop::TimerId> retry;
  };

  ControlSocket(std::string path, ScopedFd fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}

  void Accept();
  void Read(uint64_t id);
  void Respond(uint64_t id, Client& c, std::string text);
  // Sends what the client has room for; drops it once all is sent or on an
  // error, else tries again after kRetryNs.
  void Flush(uint64_t id);
  void Drop(uint64_t id);

  std::string path_;
  ScopedFd fd_;
  // The bound socket's file, removed on close only if it is still this one.
  dev_t dev_;
  ino_t ino_;
  EventLoop* events_ = nullptr;
  Answer answer_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Client> clients_;
};

}  // namespace lanefold

#endif  // LANEFOLD_HOST_CONTROL_SOCKET_H_
