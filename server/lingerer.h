// Lingerer: the close after a raw error reply. The reply has gone out; the
// socket stops sending, what the client still sends is read and dropped for
// a while (or until it closes), then the socket is closed, so that closing
// does not reset the connection before the client has read the reply. One
// thread of its own watches every lingering socket, so none holds a worker.
// Thread-safe; one per server, never destroyed while serving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

#include "base/unique_fd.h"

namespace notesd::server {

class Lingerer {
 public:
  explicit Lingerer(std::chrono::milliseconds wait) : wait_(wait) {}
  Lingerer(const Lingerer&) = delete;
  Lingerer& operator=(const Lingerer&) = delete;

  // Takes over the socket. Starts the thread on first use; when no thread
  // or epoll set can be had, the socket is closed at once.
  void add(base::UniqueFd socket);

  // Sockets lingering now, each still a descriptor.
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    base::UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;  // the client closed or failed; written by the thread only
  };

  bool start();
  void run();
  void drop(Entry& entry);

  const std::chrono::milliseconds wait_;
  std::mutex mutex_;          // guards entries_, epoll_ and started_
  std::list<Entry> entries_;  // in order of their deadlines, which all wait alike
  base::UniqueFd epoll_;
  bool started_ = false;
  std::atomic<std::size_t> count_{0};
};

}  // namespace notesd::server
