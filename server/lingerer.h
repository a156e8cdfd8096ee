// Lingerer: the close of a connection whose last reply has gone out. The
// socket stops sending (its reply still goes out, then the end of stream);
// what the client still sends is read and dropped, and only then is the
// socket closed. Closing with unread bytes in the kernel's receive buffer
// would reset the connection and throw away the part of the reply the client
// has not read yet.
//
// Two kinds of close wait differently:
//   - after a raw error reply: until the client closes, at most 500 ms;
//   - after a framed reply that ends the connection (Connection: close,
//     HTTP/1.0, an unread body past the drain limit, the end of input):
//     until the client closes, or until nothing has come for 5 s and the
//     kernel's send queue is empty (the client has taken the whole reply),
//     at most 30 s in all, so that a client sending without end is cut off.
//
// One thread of its own watches every lingering socket, so none holds a
// worker; stop() ends it. Thread-safe; one per server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <thread>

#include "base/descriptor_budget.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace notesd::server {

// How long lingering sockets wait; the defaults are the service's.
struct LingerTimes {
  // After a raw error reply.
  std::chrono::milliseconds raw_reply{500};
  // After a framed reply: the quiet time after which an emptied send queue
  // ends the wait, and the bound on the whole wait.
  std::chrono::milliseconds quiet{5000};
  std::chrono::milliseconds bound{30000};
};

class Lingerer {
 public:
  // What went out before the lingering close.
  enum class After {
    kRawReply,  // a raw error reply
    kReply,     // a framed reply, the last of the connection
  };

  // `descriptors`: the budget its share is taken from, which outlives it
  // (null: none).
  explicit Lingerer(LingerTimes times, base::DescriptorBudget* descriptors = nullptr);
  // Stops first.
  ~Lingerer();
  Lingerer(const Lingerer&) = delete;
  Lingerer& operator=(const Lingerer&) = delete;

  // Takes over the socket, whose every reply byte has been handed to the
  // kernel. Starts the thread on first use; when no thread or epoll set can
  // be had, or once stopped, the socket is closed at once.
  void add(base::UniqueFd socket, After after) EXCLUDES(mutex_);

  // Called by a worker after add(): takes a turn at a few lingering sockets
  // that are ready (reads and drops what came, closes those the client has
  // closed), never waiting. Does nothing before the thread runs or once
  // stopped.
  void help() EXCLUDES(mutex_);

  // Wakes the thread and waits for it to end, then closes every socket
  // still lingering. Later calls do nothing.
  void stop() EXCLUDES(mutex_);

  // Sockets lingering now, each still a descriptor.
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }
  // Descriptors of its own: its epoll set and the eventfd that wakes it,
  // opened with the thread on the first socket it takes. Its share holds
  // them from the start, so that a close at the descriptor limit still
  // finds them; and one for each lingering socket.
  static constexpr std::size_t kOwnDescriptors = 2;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    base::UniqueFd fd;
    After after;
    Clock::time_point deadline;   // closed by then, whatever comes
    Clock::time_point last_read;  // when the client's bytes last came
    bool done = false;            // the client closed or failed; written by the turn holding it
    bool in_hand = false;         // a turn holds it (under mutex_)
    bool expire = false;          // its wait ended while in hand (under mutex_)
    std::list<Entry>::iterator self;
  };

  // Opens the epoll set and the eventfd and starts the thread, the first
  // time; fails, then and at every later call, with the reason, such as
  // "epoll_create1: too many open files".
  base::Status start() REQUIRES(mutex_);
  base::Status openAndRun() REQUIRES(mutex_);
  // The thread: watches the sockets in `epoll` until the wake-up is in it.
  void run(int epoll) EXCLUDES(mutex_);
  // Takes into `taken` up to `most` ready sockets, in hand; `woken` once the
  // wake-up of stop() is among them.
  int take(Entry** taken, int most, bool& woken) REQUIRES(mutex_);
  // Reads from the sockets taken, then gives them back: closes those done or
  // expired, watches the others again.
  void readAndGiveBack(Entry** taken, int count, char* sink, std::size_t sink_size)
      EXCLUDES(mutex_);
  // Reads and drops what the client sent; false when the entry is done.
  bool drop(Entry& entry, char* sink, std::size_t sink_size);
  bool expired(const Entry& entry, Clock::time_point now) const;
  // Moves the entries whose wait is over onto `closing`.
  void sweep(Clock::time_point now, std::list<Entry>& closing) REQUIRES(mutex_);
  static constexpr int kEventsPerWait = 64;
  // Closes these sockets, off the list and outside the lock.
  void closeEntries(std::list<Entry>& closing);

  const LingerTimes times_;
  base::Mutex mutex_;
  // Erased by the thread only, until it has ended.
  std::list<Entry> entries_ GUARDED_BY(mutex_);
  base::UniqueFd epoll_ GUARDED_BY(mutex_);
  base::UniqueFd wake_ GUARDED_BY(mutex_);  // an eventfd, written by stop()
  std::jthread thread_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  // What start() found the first time.
  base::Status started_as_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::atomic<std::size_t> count_{0};
  base::DescriptorBudget::Share share_;
  // Set once the thread has started; add() then takes the lock only once.
  std::atomic<bool> running_{false};
  // Workers in a turn of help(); stop() waits for them.
  int helping_ GUARDED_BY(mutex_) = 0;
  base::CondVar helped_;
};

}  // namespace notesd::server
