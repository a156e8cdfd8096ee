// ConnectionPool: the SQLite connections of the note store, a fixed set lent
// out one per operation. At most `capacity` are open at once: a borrower
// that finds none idle opens one while the set has room, and otherwise
// waits, in order of arrival, for one to come back; none is ever opened
// beyond the set.
//
// Idle connections close by themselves once they have been idle for
// `idle_close` (a thread of the pool that sleeps until the next such moment,
// and does not wake while none is idle); their memory then goes back to the
// system. Under a steady load the connections in use are the ones returned
// last, so the surplus ages out and nothing is opened or closed; after a
// quiet while none is left open. None is kept open on purpose: while any
// connection of the process is open (in WAL mode it holds a shared lock on
// the file for as long as it is open), SQLite keeps the file descriptor of
// each connection closed meanwhile, and lets go of them only when the last
// one closes (or a new one takes one over).
//
// A connection may come back holding the snapshot of its last listing
// (store_connection.h, "Held snapshots"). A held snapshot keeps the WAL
// from being copied back past it and from starting again, so none is kept
// once a commit may have made it stale: after each commit of the store the
// committer has the pool end those of the idle connections (walChanged),
// and a connection that comes back after a commit newer than its snapshot
// ends it before it goes idle. Commits from other processes are seen by
// the next listing on the connection; an idle connection ends its snapshot
// after kSnapshotIdleEnd, so that none holds the WAL back for longer.
//
// Ownership: the pool owns its idle connections; a Loan owns the one it
// holds and hands it back when it ends. Thread-safe: any thread may take and
// return; the pool's lock is never held while SQLite works (closing a
// connection included).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace notesd::notes {

class StoreConnection;

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a connection stays open while idle.
  static constexpr std::chrono::milliseconds kIdleClose{10'000};
  // How long an idle connection keeps the snapshot of its last listing.
  // Under load the connections come back and go out again well within it,
  // so a snapshot ends with a commit, not with this; it bounds what an idle
  // one holds back of the checkpoints of writers in other processes.
  static constexpr std::chrono::milliseconds kSnapshotIdleEnd{10};

  // One connection on loan, or an empty loan whose holder opens a
  // connection and fills it in. Either way the holder counts as using a
  // connection of the set from take() until the loan ends: then a filled
  // loan goes back (to the first waiter, or idle), and an empty one (its
  // open failed, or the connection was discarded) leaves its place to the
  // first waiter, who then opens one, or frees it.
  class Loan {
   public:
    Loan(Loan&& other) noexcept;
    Loan& operator=(Loan&&) = delete;
    ~Loan();

    // The connection on loan; null until filled.
    StoreConnection* get() const { return connection_.get(); }
    // When the loan was had (after any wait). One clock read serves the
    // holder (a listing's now) and the pool: the connection counts as idle
    // from here when it comes back, which only brings its idle ends forward
    // by the length of the loan.
    Clock::time_point takenAt() const { return taken_at_; }
    // Hands the loan the connection its holder opened.
    void fill(std::unique_ptr<StoreConnection> connection);
    // Closes the connection instead of handing it back, for one left in a
    // state that the next borrower must not inherit.
    void discard();

   private:
    friend class ConnectionPool;
    Loan(ConnectionPool* pool, std::unique_ptr<StoreConnection> connection,
         Clock::time_point taken_at);

    ConnectionPool* pool_;
    std::unique_ptr<StoreConnection> connection_;
    Clock::time_point taken_at_;
  };

  // How many may be open now, read before each open (the descriptor limit
  // may be lowered while the process runs); the set's capacity if it says
  // more.
  using Ceiling = std::function<std::size_t()>;

  // At most `capacity` (at least 1) open at once, and never more than
  // `ceiling` says when there is one. An idle connection keeps a snapshot
  // for `snapshot_idle_end`.
  explicit ConnectionPool(std::size_t capacity, std::chrono::milliseconds idle_close = kIdleClose,
                          Ceiling ceiling = nullptr,
                          std::chrono::milliseconds snapshot_idle_end = kSnapshotIdleEnd);
  // Closes the idle connections. No loan may be outstanding.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Lends the idle connection returned last (its cache is the warmest); an
  // empty loan when none is idle and the set has room; else waits.
  Loan take() EXCLUDES(mutex_);

  // The count of the store's changes to the WAL so far (its batches and
  // checkpoints, as walChanged and the two below are called); read it before looking at the WAL
  // index header, and keep it with a snapshot begun or kept after.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  // After a batch (which may have committed): counts it, and ends the
  // snapshots the idle connections hold, outside the lock. A connection
  // whose snapshot cannot be ended is closed. A snapshot from before a
  // commit keeps a checkpoint from copying the WAL past it.
  void walChanged() EXCLUDES(mutex_);
  // Around a checkpoint, in place of walChanged: from checkpointBegins()
  // to checkpointEnds() no connection goes idle with a snapshot, and at
  // the end those begun meanwhile are ended. A snapshot that began before
  // the checkpoint had copied all of the WAL holds a read mark in it, which
  // a RESTART checkpoint waits for and which keeps the next write from
  // starting the WAL again.
  void checkpointBegins() EXCLUDES(mutex_);
  void checkpointEnds() EXCLUDES(mutex_);

  // Asked by the closer before it closes an idle connection: true keeps it
  // open as if it had just come back. Set before the pool is used; called
  // under the pool's lock, so it may take no lock that is held while the
  // pool is called.
  using KeepOpen = std::function<bool(const StoreConnection&)>;
  void setKeepOpen(KeepOpen keep_open) { keep_open_ = std::move(keep_open); }

  std::size_t capacity() const { return capacity_; }
  // What may be open now: the capacity, or less by the ceiling.
  std::size_t currentCapacity() const;
  // Connections now idle, all now open or being opened (idle or lent), and
  // borrowers waiting now.
  std::size_t idleConnections() const EXCLUDES(mutex_);
  std::size_t openConnections() const EXCLUDES(mutex_);
  std::size_t waiting() const EXCLUDES(mutex_);

 private:
  struct Idle {
    std::unique_ptr<StoreConnection> connection;
    Clock::time_point since;
  };
  // A borrower waiting; the one who hands it a place fills `connection`
  // (or leaves it null: open one) and sets `ready`.
  struct Waiter {
    std::unique_ptr<StoreConnection> connection;
    bool ready = false;
    base::CondVar wake;
  };

  // `since`: when it counts as idle from (the loan's takenAt).
  void giveBack(std::unique_ptr<StoreConnection> connection, Clock::time_point since)
      EXCLUDES(mutex_);
  // Whether `connection` may go idle as it is: it holds no snapshot, or one
  // found current after the last commit.
  bool mayGoIdle(const StoreConnection& connection) const REQUIRES(mutex_);
  // Takes the idle connections with a snapshot that `due` says must end out
  // of the idle set (counted in ending_), oldest first.
  template <typename Due>
  std::vector<Idle> takeSnapshots(Due due) REQUIRES(mutex_);
  // Ends the snapshots of connections taken by takeSnapshots (closing the
  // ones that fail), then puts them back where their idle time puts them,
  // or hands them to waiters.
  void endSnapshots(std::vector<Idle> taken) EXCLUDES(mutex_);
  // Counts a change and ends the idle connections' snapshots, with
  // checkpointing_ set to `checkpointing`.
  void changed(bool checkpointing) EXCLUDES(mutex_);
  // When the oldest snapshot held by an idle connection is due to end;
  // max() when none is held.
  Clock::time_point snapshotDue() const REQUIRES(mutex_);
  void release() EXCLUDES(mutex_);
  // Hands the place of a loan that ended to the first waiter.
  bool handToWaiter(std::unique_ptr<StoreConnection>& connection) REQUIRES(mutex_);
  void closeIdle() EXCLUDES(mutex_);

  const std::size_t capacity_;
  const std::chrono::milliseconds idle_close_;
  const std::chrono::milliseconds snapshot_idle_end_;
  const Ceiling ceiling_;
  KeepOpen keep_open_;

  mutable base::Mutex mutex_;
  // The first returned longest ago (closed first), the last returned most
  // recently (lent first).
  std::vector<Idle> idle_ GUARDED_BY(mutex_);
  std::size_t in_use_ GUARDED_BY(mutex_) = 0;
  // Taken out of idle_ by the closer and not yet closed: still open.
  std::size_t closing_ GUARDED_BY(mutex_) = 0;
  // Taken out of idle_ to end their snapshots: idle, but not to be lent
  // until they are back.
  std::size_t ending_ GUARDED_BY(mutex_) = 0;
  // Between checkpointBegins() and checkpointEnds().
  bool checkpointing_ GUARDED_BY(mutex_) = false;
  // Written under mutex_ (so that a connection coming back either sees the
  // new count or is in idle_ when the snapshots are ended), read without.
  std::atomic<std::uint64_t> changes_{0};
  // When the closer wakes next by itself; max() while it waits for a
  // connection to come back.
  Clock::time_point closer_due_ GUARDED_BY(mutex_) = Clock::time_point::max();
  std::deque<Waiter*> waiters_ GUARDED_BY(mutex_);
  base::CondVar closer_signal_;
  // Whether the closer sleeps until a connection comes back idle (none was
  // idle when it last looked).
  bool closer_waits_for_idle_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::jthread closer_;
};

}  // namespace notesd::notes
