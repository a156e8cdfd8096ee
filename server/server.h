// Server: the listener, the accept loop and the life of connections. An
// accepted connection is parked in an epoll set; when bytes arrive a worker
// takes it and serves requests while it has them, then parks it again, so an
// idle keep-alive connection holds no thread and no buffer.
//
// Workers wait in the epoll set themselves, so a request costs one wake-up
// and no hand-over. The workers grow on demand with no fixed cap: a worker
// that takes the last waiting place starts another, so a worker held by a
// slow request never keeps others waiting; a few idle ones stay warm and the
// rest exit when they run out of work.
// One per process in the service; tests start their own on an ephemeral
// port. Never destroyed while serving.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "server/router.h"

namespace notesd::server {

struct Connection;

class Server {
 public:
  explicit Server(const Router& router);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on all local addresses. Port 0 picks a free
  // one (tests). On failure returns the text, such as
  // "listen tcp :3000: bind: address already in use".
  std::optional<std::string> listen(std::uint16_t port);

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Accepts connections until an accept fails for good; returns its text.
  std::string serve();

  // Idle workers beyond this many exit instead of waiting for work.
  static constexpr std::size_t kWarmWorkers = 8;

  // Worker threads running now; for tests and diagnostics.
  std::size_t workerThreads() const { return workers_.load(); }
  // Connections open now, parked or being served; for tests and diagnostics.
  std::size_t openConnections() const;

 private:
  void park(Connection* connection);
  void startWorker();
  void work();
  void serveReady(Connection* connection);
  void adopt(Connection* connection);
  void close(Connection* connection);

  const Router& router_;
  base::UniqueFd listener_;
  base::UniqueFd epoll_;
  std::uint16_t port_ = 0;
  // Workers in, or on their way into, epoll_wait.
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> workers_{0};
  // Every open connection is on this list, so none is lost track of while it
  // waits in the epoll set, where only the kernel refers to it.
  mutable std::mutex connections_mutex_;  // guards connections_ and open_
  Connection* connections_ = nullptr;
  std::size_t open_ = 0;
};

// Options every accepted connection gets: TCP_NODELAY and keep-alive probes
// after 15 s idle, every 15 s, 9 of them.
void configureAccepted(int fd);

// The accept retry's delay as the log shows it: "5ms", "1s".
std::string delayText(int milliseconds);

}  // namespace notesd::server
