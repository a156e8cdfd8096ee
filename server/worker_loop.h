// The server's own parts, for its source files only: one worker's event
// loop and the record of one open connection.
#pragma once

#include <list>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "server/connection.h"
#include "server/server.h"

namespace notesd::server {

// One worker's event loop: its epoll set, the eventfd that wakes it, and
// the connections it serves. The accept loop adds a connection (its record
// onto the list, its socket into the set); from then on only the worker
// touches it, until stop() has joined the worker.
struct Server::Loop {
  base::UniqueFd epoll;
  // In the set, edge-triggered: each write wakes the worker once, and it is
  // never read. Written when a deferred reply completes and by stop().
  base::UniqueFd wake;
  base::Mutex mutex;
  std::list<Record> records GUARDED_BY(mutex);
  // Connections whose deferred reply is complete, waiting for the worker
  // (linked through Record::next_resumed).
  Record* resumed GUARDED_BY(mutex) = nullptr;
  // Records whose connection waits for a deferred reply's completion, which
  // still refers to it; stop() waits for each before it closes them.
  std::size_t awaiting GUARDED_BY(mutex) = 0;
  base::CondVar resumed_cv;  // signalled when awaiting goes down while stopping
  std::jthread thread;
};

// One open connection as the server keeps it. Its address is what its
// worker's epoll set hands the worker; it stays put on the list until the
// connection closes.
struct Server::Record final : Rearm {
  Record(Server& owner, Loop& in) : server(owner), loop(in) {}
  void rearm() override { server.rearm(*this); }

  Server& server;
  Loop& loop;
  std::unique_ptr<Connection> connection;
  // Whether the set watches it for room to send too: added the first time a
  // reply waits for room, kept afterwards. The worker's.
  bool watches_out = false;
  // Left with a deferred reply whose completion will put it back: events of
  // its socket wait till then. The worker's.
  bool resuming = false;
  // An event of its socket came while it was resuming. The worker's.
  bool woken_while_resuming = false;
  std::list<Record>::iterator where;  // its place on the loop's records
  // Under the loop's mutex: waiting for a deferred reply's completion
  // (counted in the loop's awaiting), and the next on its list of resumed.
  bool awaiting = false;
  Record* next_resumed = nullptr;
};

}  // namespace notesd::server
