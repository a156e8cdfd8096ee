// Server: the listener, the accept loop and the life of connections. The
// accept loop hands each connection, in turn, to one of a fixed set of
// workers (kWorkersPerCore for each usable core), and it stays with that
// worker until it closes. Each worker has an event loop of its own (an epoll
// set, each connection registered once, edge-triggered) and drives a
// connection as far as it can move; an idle connection holds no thread and
// no buffer. A deferred reply frees the worker; its completion puts the
// connection on the worker's list of resumed ones and wakes it.
//
// Descriptors come from the process's DescriptorBudget: a client is admitted
// only while its spare descriptors stay free, so clients alone can never
// make opening the database fail; at the reserve the accept loop waits as it
// does when the system reports too many open files.
//
// A body that grows past what a reply keeps in memory (a long listing) is
// not made on the worker: the connection, parked as for a deferred reply,
// goes to one of a few producer threads (half the workers, at least one),
// which makes the body and puts the connection back. So a long listing
// holds up none of its worker's other connections.
//
// Ownership: the server owns its connections and its threads; stop() ends
// them all. The service never calls it; tests stop every server they start.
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

#include "base/descriptor_budget.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "handler/router.h"
#include "server/connection.h"
#include "server/lingerer.h"
#include "server/spill_room.h"

namespace notesd::server {

class Server {
 public:
  // `linger`: how long closing connections wait for the client (tests
  // shorten it). `descriptors`: the process's budget, which outlives the
  // server (null: one of its own).
  explicit Server(const handler::Router& router, LingerTimes linger = {},
                  base::DescriptorBudget* descriptors = nullptr);
  // Stops first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on all local addresses. Port 0 picks a free
  // one (tests). A failure's text reads, say,
  // "listen tcp :3000: bind: address already in use".
  base::Status listen(std::uint16_t port);
  // Serves on `listening`, a TCP socket already bound and listening (one
  // handed over by the service manager, say), instead of opening one; the
  // rest is as listen(). The accept loop waits in accept, so the socket is
  // made blocking. Fails as listen() does.
  base::Status listenOn(base::UniqueFd listening);

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Accepts connections until stop(), then succeeds; or until an accept
  // fails for good, and fails with its text.
  base::Status serve() EXCLUDES(serve_mutex_);

  // Ends serving: serve() returns, the workers end, every open connection is
  // closed (one waiting for a deferred reply once that has come in) and the
  // lingering sockets too. Returns once every thread of the server is
  // joined; later calls do nothing. The caller of serve() still joins its
  // own thread.
  void stop() EXCLUDES(serve_mutex_);

  // When the database file lies on the file system of the replies'
  // temporary files, that file system's reserve also keeps `needs` bytes
  // for it (spill_room.h). Set before serve().
  void spillBesideDatabase(const std::string& database_file, std::uint64_t needs) {
    spool_budget_.spillRoom().besideDatabase(database_file, needs);
  }

  // How often the spool looks for stalled replies and lets file trouble
  // pass (SpoolBudget::tick).
  static constexpr std::chrono::milliseconds kSpoolTick{1000};

  // Worker threads for each usable core: with more, a request waits for a
  // core behind another worker of ours (bench/README.md, "One worker per core").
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
  // Every descriptor the budget counts as held now, what is kept for
  // others aside: those open when the listener opened (its own among them),
  // the lingerer's, the connections', the lingering sockets' and the places
  // of reply files. For tests and diagnostics.
  std::size_t descriptorsHeld() const { return descriptors_.held(); }

 private:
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
  // The budget when the server was given none; declared before every share.
  std::unique_ptr<base::DescriptorBudget> own_descriptors_;
  base::DescriptorBudget& descriptors_;
  // Descriptors the process held when the listener opened: the standard
  // streams, the listener, the workers' epoll sets and eventfds, whatever
  // else was open.
  base::DescriptorBudget::Share opened_share_;
  // Open connections (open_), and the places of reply files.
  base::DescriptorBudget::Share connections_share_;
  base::DescriptorBudget::Share spools_share_;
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
  // Open connections: each holds a descriptor, which the budget counts
  // without taking a lock.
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

}  // namespace notesd::server
