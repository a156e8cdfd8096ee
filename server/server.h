// Server: the listener, the accept loop and the life of connections. An
// accepted connection is parked in an epoll set; when it can move (bytes
// arrived, or room to send) a worker takes it and drives it as far as it
// goes, then parks it again, so a connection holds a thread only while bytes
// move and an idle keep-alive connection holds no thread and no buffer.
//
// Workers wait in the epoll set themselves, so a request costs one wake-up
// and no hand-over. The workers grow on demand with no fixed cap: while the
// pool is small (the warm workers plus one per core), a worker that takes
// the last waiting place starts another; past that, a monitor adds one
// whenever every worker has stayed busy without finishing anything for two
// of its looks (handlers held in the store), so a slow handler never keeps
// ready connections waiting long, while a pool that is merely using every
// core does not grow. A few idle workers stay warm and the rest exit once they have found
// no work for a while.
//
// Descriptors: the accept loop keeps a reserve free for the store (its
// database connections open on demand), so clients alone can never make
// opening the database fail; at the reserve it waits as it does when the
// system reports too many open files.
// One per process in the service; tests start their own on an ephemeral
// port. Never destroyed while serving.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "server/lingerer.h"
#include "server/router.h"

namespace notesd::server {

class Connection;
enum class Wait;

class Server {
 public:
  // `linger`: how long closing connections wait for the client (tests
  // shorten it).
  explicit Server(const Router& router, LingerTimes linger = {});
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

  // Tells the accept loop how many descriptors the store holds now (its
  // database connections), so that they count as in use; the reserve then
  // only has to cover the connections it may still open. Set before serve().
  void countStoreDescriptors(std::function<std::size_t()> count) {
    store_descriptors_ = std::move(count);
  }

  // Idle workers beyond this many exit after a short wait for work.
  static constexpr std::size_t kWarmWorkers = 8;

  // Worker threads running now; for tests and diagnostics.
  std::size_t workerThreads() const { return workers_.load(); }
  // Connections open now, parked or being served; for tests and diagnostics.
  std::size_t openConnections() const { return open_.load(); }
  // Closed connections whose sockets still wait for the client.
  std::size_t lingeringSockets() const { return lingerer_.count(); }

 private:
  bool descriptorsLeft();
  void adopt(base::UniqueFd fd, const sockaddr_storage& peer);
  void park(Connection* connection, Wait wait);
  void startWorker();
  void monitorWorkers();
  void work();
  void finish(Connection* connection, Wait wait);
  void close(Connection* connection);

  const Router& router_;
  base::UniqueFd listener_;
  base::UniqueFd epoll_;
  std::uint16_t port_ = 0;
  // Descriptors the process held when the listener opened (standard
  // streams, the listener, the epoll set, whatever else was open).
  std::size_t base_descriptors_ = 0;
  std::function<std::size_t()> store_descriptors_;
  Lingerer lingerer_;
  // Workers in, or on their way into, epoll_wait.
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> workers_{0};
  // Turns of work finished, for the monitor to tell busy from stuck.
  std::atomic<std::uint64_t> served_{0};
  // Up to this many workers, a new one starts as soon as all are busy.
  std::size_t eager_workers_ = kWarmWorkers + 1;
  // Every open connection is on this list. A parked one is otherwise
  // referred to only by the kernel's epoll set, where nothing in the process
  // (a leak checker included) could see it; the list keeps it owned.
  std::mutex connections_mutex_;  // guards connections_
  Connection* connections_ = nullptr;
  // Open connections: each holds a descriptor, which the accept loop counts
  // against the reserve without taking the lock.
  std::atomic<std::size_t> open_{0};
};

// Options every accepted connection gets: TCP_NODELAY and keep-alive probes
// after 15 s idle, every 15 s, 9 of them. False when one could not be set
// (the connection is served all the same).
bool configureAccepted(int fd);

// The accept retry's delay as the log shows it: "5ms", "1s".
std::string delayText(int milliseconds);

// Descriptors kept free for the store under a descriptor limit of `limit`.
std::size_t descriptorReserve(std::size_t limit);

}  // namespace notesd::server
