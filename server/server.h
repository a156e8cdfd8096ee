// Server: the listener, the accept loop and the life of connections. An
// accepted connection is parked in an epoll set; when it can move (bytes
// arrived, or room to send) a worker takes it and drives it as far as it
// goes, then parks it again, so a connection holds a thread only while bytes
// move and an idle keep-alive connection holds no thread and no buffer.
//
// Workers wait in the epoll set themselves, so a request costs one wake-up
// and no hand-over. They are a fixed set, started with the listener:
// kWorkersPerCore for each core the process may use, whatever the clients
// do. A request that waits for something other than a core (its write's
// commit) parks its connection with a deferred reply and frees the worker;
// the completion re-arms the connection (EPOLLOUT, which fires at once on a
// writable socket) and the next free worker sends the reply.
//
// Descriptors: the accept loop keeps free what the store may hold at most
// (its database connections, a fixed set) and a few more, so clients alone
// can never make opening the database fail; at the reserve it waits as it
// does when the system reports too many open files.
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
#include "server/connection.h"
#include "server/lingerer.h"
#include "server/router.h"

namespace notesd::server {

class Server : private Rearm {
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

  // Tells the accept loop the most descriptors the store may hold at once
  // (its database connections, a fixed set, fewer under a lower limit):
  // they stay free for it, open or not. Asked at every accept. Set before
  // serve().
  void reserveForStore(std::function<std::size_t()> descriptors) {
    store_descriptors_ = std::move(descriptors);
  }

  // Worker threads for each usable core. Two, so that a worker held up by
  // the disk (a listing's pages, a reply spilled to a file) leaves the core
  // to another, while the runnable workers stay few enough that a request
  // does not queue behind many others for a core.
  static constexpr std::size_t kWorkersPerCore = 2;
  // The worker threads a server started now would run: kWorkersPerCore for
  // each core this process may use (sched_getaffinity).
  static std::size_t workerBound();

  // Worker threads running now; for tests and diagnostics.
  std::size_t workerThreads() const { return workers_.load(); }
  // Connections open now, parked or being served; for tests and diagnostics.
  std::size_t openConnections() const { return open_.load(); }
  // The temporary files of large replies; for tests and diagnostics.
  const SpoolBudget& spoolBudget() const { return spool_budget_; }
  // Closed connections whose sockets still wait for the client.
  std::size_t lingeringSockets() const { return lingerer_.count(); }

 private:
  bool descriptorsLeft();
  // Descriptors free now beyond the sockets' and the store's, for the
  // temporary files of replies.
  std::size_t roomForSpools() const;
  std::size_t storeDescriptors() const;
  void adopt(base::UniqueFd fd, const sockaddr_storage& peer);
  void park(Connection* connection, Wait wait);
  void rearm(Connection* connection) override;
  void startWorker();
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
  // The descriptor limit and the store's share as the accept loop last saw
  // them, for the spools' room, which is asked too often for a system call.
  std::atomic<std::size_t> seen_limit_{0};
  std::atomic<std::size_t> seen_store_{0};
  Lingerer lingerer_;
  // Places for the temporary files of large replies; each counts as a
  // descriptor in use.
  SpoolBudget spool_budget_;
  std::atomic<std::size_t> workers_{0};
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

// Descriptors kept free beyond the store's under a descriptor limit of
// `limit`: for the temporary files SQLite or a reply may open, and the
// odd descriptor a library takes. A sixteenth of the limit, at least 2, at
// most 64.
std::size_t spareDescriptors(std::size_t limit);

}  // namespace notesd::server
