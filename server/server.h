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
// Descriptors: the accept loop counts every one the server holds (its own
// listener, epoll set and eventfd, the lingerer's, the connections', the
// lingering sockets', the reply files') and keeps free what the store may
// hold at most (its database connections, a fixed set) and a few more, so
// clients alone can never make opening the database fail; at the reserve
// it waits as it does when the system reports too many open files.
// Ownership: the server owns its connections (each in a record of its own,
// on one list) and its threads. stop() ends them all; the service never
// calls it (it serves until the process ends), tests stop every server they
// start. One per process in the service; tests start their own on an
// ephemeral port.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "handler/router.h"
#include "server/connection.h"
#include "server/lingerer.h"
#include "server/spill_room.h"

namespace notesd::server {

class Server {
 public:
  // `linger`: how long closing connections wait for the client (tests
  // shorten it).
  explicit Server(const handler::Router& router, LingerTimes linger = {});
  // Stops first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on all local addresses. Port 0 picks a free
  // one (tests). On failure returns the text, such as
  // "listen tcp :3000: bind: address already in use".
  std::optional<std::string> listen(std::uint16_t port);
  // As listen(), on a listening socket opened elsewhere (one a service
  // manager handed over); `port` names it in failure texts.
  std::optional<std::string> listenOn(base::UniqueFd listener, std::uint16_t port);

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Accepts connections until an accept fails for good, and returns its
  // text; or until stop(), and returns the empty text.
  std::string serve() EXCLUDES(serve_mutex_);

  // Ends serving: serve() returns, the workers end, every open connection is
  // closed (one waiting for a deferred reply once that has come in) and the
  // lingering sockets too. Returns once every thread of the server is
  // joined; later calls do nothing. The caller of serve() still joins its
  // own thread.
  void stop() EXCLUDES(connections_mutex_, serve_mutex_);

  // Tells the accept loop the most descriptors the store may hold at once
  // (its database connections, a fixed set, fewer under a lower limit):
  // they stay free for it, open or not. Asked at every accept. Set before
  // serve().
  void reserveForStore(std::function<std::size_t()> descriptors) {
    store_descriptors_ = std::move(descriptors);
  }

  // When the database file lies on the file system of the replies'
  // temporary files, that file system's reserve also keeps `needs` bytes
  // for it (spill_room.h). Set before serve().
  void spillBesideDatabase(const std::string& database_file, std::uint64_t needs) {
    spool_budget_.spillRoom().besideDatabase(database_file, needs);
  }

  // How often the spool looks for stalled replies and lets file trouble
  // pass (SpoolBudget::tick).
  static constexpr std::chrono::milliseconds kSpoolTick{1000};

  // Worker threads for each usable core. One: a request then never waits
  // for a core behind another worker of ours that the system let run first
  // (with two per core, a listing cut off half way waited for the other's
  // whole time slice, and the slowest hundredth of `get` took 3-5 times as
  // long as with one). The listing's pages come from the page cache through
  // the store's memory mapping, so a worker seldom waits for the disk.
  static constexpr std::size_t kWorkersPerCore = 1;
  // At least this many workers, whatever the cores: one held up by the disk
  // or a slow client's reply leaves another to serve.
  static constexpr std::size_t kMinWorkers = 2;
  // The worker threads a server started now would run: kWorkersPerCore for
  // each core this process may use (sched_getaffinity), at least
  // kMinWorkers.
  static std::size_t workerBound();

  // Worker threads running now; for tests and diagnostics.
  std::size_t workerThreads() const { return workers_.load(); }
  // Connections open now, parked or being served; for tests and diagnostics.
  std::size_t openConnections() const { return open_.load(); }
  // The temporary files of large replies; for tests and diagnostics.
  const SpoolBudget& spoolBudget() const { return spool_budget_; }
  // Closed connections whose sockets still wait for the client.
  std::size_t lingeringSockets() const { return lingerer_.count(); }
  // Every descriptor the accept loop counts as held now, the store's
  // aside: those open when the listener opened (its own among them), the
  // lingerer's, the connections', the lingering sockets' and the places of
  // reply files. For tests and diagnostics.
  std::size_t descriptorsHeld() const;

 private:
  bool descriptorsLeft();
  // Descriptors held now beside the store's and the reply files'.
  std::size_t descriptorsBesideFiles() const;
  // Descriptors free now beyond the sockets' and the store's, for the
  // temporary files of replies.
  std::size_t roomForSpools() const;
  std::size_t storeDescriptors() const;
  // One open connection as the server keeps it (server.cpp).
  struct Record;

  void adopt(base::UniqueFd fd, const sockaddr_storage& peer) EXCLUDES(connections_mutex_);
  void park(Record& record, Wait wait);
  // The completion of a deferred reply puts its connection back.
  void rearm(Record& record) EXCLUDES(connections_mutex_);
  void startWorker();
  void work();
  // Drives a connection taken from the epoll set as far as it goes.
  void serveTaken(Record& record, WorkerBuffers& buffers);
  void finish(Record& record, Wait wait);
  void close(Record& record) EXCLUDES(connections_mutex_);
  // Closes these records' connections, outside the lock.
  void closeAll(std::list<Record>& records);

  const handler::Router& router_;
  base::UniqueFd listener_;
  base::UniqueFd epoll_;
  std::uint16_t port_ = 0;
  // Descriptors the process held when the listener opened: the standard
  // streams, the listener, the epoll set and the wake-up eventfd, whatever
  // else was open.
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
  // Ticks the spool budget while serving.
  std::optional<Ticker> spool_ticker_;
  // An eventfd in the epoll set, readable from stop() on: it wakes every
  // worker at once, and each one ends.
  base::UniqueFd wake_;
  std::vector<std::jthread> worker_threads_;
  std::atomic<std::size_t> workers_{0};
  // Held by serve() while it runs, so that stop() can wait for its end.
  base::Mutex serve_mutex_;
  std::atomic<bool> stopping_{false};

  base::Mutex connections_mutex_;
  // Every open connection, owned here. A parked one is otherwise referred
  // to only by the kernel's epoll set.
  std::list<Record> records_ GUARDED_BY(connections_mutex_);
  // Records whose connection waits for a deferred reply's completion, which
  // still refers to it; stop() waits for each before it closes them.
  std::size_t awaiting_ GUARDED_BY(connections_mutex_) = 0;
  base::CondVar resumed_;  // signalled when awaiting_ goes down while stopping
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
