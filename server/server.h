// Server: the listener, the accept loop and the life of connections. The
// accept loop hands each accepted connection to one of a fixed set of
// workers, in turn; the connection stays with that worker until it closes.
// Each worker has an event loop of its own: an epoll set that watches its
// connections, each registered once, edge-triggered, so a keep-alive
// request costs the wait, its read and its send and nothing else, and no
// lock, set or buffer is shared between workers on a request's path. When a
// connection can move (bytes arrived, or room to send) its worker drives it
// as far as it goes; an idle keep-alive connection holds no thread and no
// buffer.
//
// The workers are started with the listener: kWorkersPerCore for each core
// the process may use, whatever the clients do. A request that waits for
// something other than a core (its write's commit) leaves its connection
// with a deferred reply and frees the worker; the completion puts the
// connection on its worker's list of resumed ones and wakes that worker
// (an eventfd in its set), which sends the reply.
//
// The listener can be one opened here (listen) or one handed over already
// listening (listenOn): one descriptor is all it takes, whoever opened it.
//
// A body that grows past what a reply keeps in memory (a long listing) is
// not made on the worker: the worker hands the connection, parked as for a
// deferred reply, to one of a few producer threads (half the workers, at
// least one), which makes it from the start and puts the connection back;
// the worker sends it as the client takes it. So a long listing holds up
// none of its worker's other connections, and long listings take turns.
//
// Descriptors: the accept loop counts every one the server holds (its own
// listener, the workers' epoll sets and eventfds, the lingerer's, the
// connections', the lingering sockets', the reply files') and keeps free
// what the store may hold at most (its database connections, a fixed set)
// and a few more, so clients alone can never make opening the database
// fail; at the reserve it waits as it does when the system reports too many
// open files.
// Ownership: the server owns its connections (each in a record of its own,
// on its worker's list) and its threads. stop() ends them all; the service
// never calls it (it serves until the process ends), tests stop every
// server they start. One per process in the service; tests start their own
// on an ephemeral port.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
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
  // Serves on `listening`, a TCP socket already bound and listening (one
  // handed over by the service manager, say), instead of opening one; the
  // rest is as listen(). The accept loop waits in accept, so the socket is
  // made blocking. On failure returns the text.
  std::optional<std::string> listenOn(base::UniqueFd listening);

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
  void stop() EXCLUDES(serve_mutex_);

  // Tells the accept loop the most descriptors the store may hold at once
  // (its database connections, a fixed set, fewer under a lower limit):
  // they stay free for it, open or not. Asked again after a millisecond,
  // and at every accept at the reserve. Set before serve().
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
  // kMinWorkers. Under a descriptor limit of less than 32 for each, fewer
  // start: one for each 32 descriptors, at least one.
  static std::size_t workerBound();
  // Producer threads beside `workers` workers: they make the bodies too
  // long to make on a worker (a long listing), so a worker goes back to its
  // other connections at once and long listings take turns. Half the
  // workers, at least one.
  static std::size_t producersFor(std::size_t workers) {
    return std::max<std::size_t>(1, workers / 2);
  }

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
  // One open connection as the server keeps it, and one worker's event
  // loop (server.cpp).
  struct Record;
  struct Loop;

  void adopt(base::UniqueFd fd, const sockaddr_storage& peer);
  // The completion of a deferred reply puts its connection back.
  void rearm(Record& record);
  void work(Loop& loop);
  // A producer thread: makes the bodies of the connections handed to it,
  // each then put back on its worker's list as a completion would.
  void produce() EXCLUDES(produce_mutex_);
  void handToProducer(Record& record) EXCLUDES(produce_mutex_);
  // Drives a connection as far as it goes; `woken`: its socket was
  // reported since the last time.
  void serveTaken(Record& record, WorkerBuffers& buffers, bool woken = true);
  void finish(Record& record, Wait wait);
  // Takes the connection out of its worker's set, on the way to a close.
  void forget(Record& record);
  void close(Record& record);
  // Closes these records' connections, outside the lock.
  void closeAll(std::list<Record>& records);

  const handler::Router& router_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  // Whether the listener passes the options of accepted connections on to
  // each of them (one handed over may refuse them): otherwise every
  // accepted connection gets them set on its own.
  bool listener_configures_ = false;
  // Descriptors the process held when the listener opened: the standard
  // streams, the listener, the workers' epoll sets and eventfds, whatever
  // else was open.
  std::size_t base_descriptors_ = 0;
  std::function<std::size_t()> store_descriptors_;
  // The descriptor limit and the store's share as the accept loop last saw
  // them, for the spools' room, which is asked too often for a system call.
  std::atomic<std::size_t> seen_limit_{0};
  std::atomic<std::size_t> seen_store_{0};
  // When the accept loop last read them (its own).
  std::chrono::steady_clock::time_point limits_read_{};
  Lingerer lingerer_;
  // Places for the temporary files of large replies; each counts as a
  // descriptor in use.
  SpoolBudget spool_budget_;
  // Ticks the spool budget while serving.
  std::optional<Ticker> spool_ticker_;
  // One for each worker; made with the listener, never moved afterwards.
  std::vector<std::unique_ptr<Loop>> loops_;
  // The loop the next accepted connection goes to; the accept loop's own.
  std::size_t next_loop_ = 0;
  std::atomic<std::size_t> workers_{0};
  // Connections whose body a producer is to make, in order of arrival.
  base::Mutex produce_mutex_;
  base::CondVar produce_cv_;
  std::deque<Record*> to_produce_ GUARDED_BY(produce_mutex_);
  bool producers_end_ GUARDED_BY(produce_mutex_) = false;
  std::vector<std::jthread> producers_;
  // Held by serve() while it runs, so that stop() can wait for its end.
  base::Mutex serve_mutex_;
  std::atomic<bool> stopping_{false};
  // Open connections: each holds a descriptor, which the accept loop counts
  // against the reserve without taking a lock.
  std::atomic<std::size_t> open_{0};
};

// Options every accepted connection gets: TCP_NODELAY and keep-alive probes
// after 15 s idle, every 15 s, 9 of them. False when one could not be set
// (the connection is served all the same). Set on a listening socket, they
// pass on to every connection it accepts, which then costs no system call
// of its own.
bool configureAccepted(int fd);

// The accept retry's delay as the log shows it: "5ms", "1s".
std::string delayText(int milliseconds);

// Descriptors kept free beyond the store's under a descriptor limit of
// `limit`: for the temporary files SQLite or a reply may open, and the
// odd descriptor a library takes. A sixteenth of the limit, at least 2, at
// most 64.
std::size_t spareDescriptors(std::size_t limit);

}  // namespace notesd::server
