#include "notes/connection_pool.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "notes/store_connection.h"

namespace notesd::notes {

ConnectionPool::Loan::Loan(ConnectionPool* pool, std::unique_ptr<StoreConnection> connection,
                           Clock::time_point taken_at)
    : pool_(pool), connection_(std::move(connection)), taken_at_(taken_at) {}

ConnectionPool::Loan::Loan(Loan&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      connection_(std::move(other.connection_)),
      taken_at_(other.taken_at_) {}

ConnectionPool::Loan::~Loan() {
  if (pool_ == nullptr) return;  // moved from
  if (connection_ != nullptr) {
    pool_->giveBack(std::move(connection_), taken_at_);
  } else {
    pool_->release();
  }
}

void ConnectionPool::Loan::fill(std::unique_ptr<StoreConnection> connection) {
  connection_ = std::move(connection);
}

// The place stays taken until the destructor finds no connection and calls release().
void ConnectionPool::Loan::discard() { connection_.reset(); }

ConnectionPool::ConnectionPool(std::size_t capacity, std::chrono::milliseconds idle_close,
                               Ceiling ceiling, std::chrono::milliseconds snapshot_idle_end)
    : capacity_(std::max<std::size_t>(1, capacity)),
      idle_close_(idle_close),
      snapshot_idle_end_(snapshot_idle_end),
      ceiling_(std::move(ceiling)) {
  idle_.reserve(capacity_);
  closer_ = std::jthread([this] { closeIdle(); });
}

ConnectionPool::~ConnectionPool() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  closer_signal_.notifyOne();
  closer_.join();
}

ConnectionPool::Loan ConnectionPool::take() {
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(mutex_);
  if (waiters_.empty()) {
    if (!idle_.empty()) {
      std::unique_ptr<StoreConnection> connection = std::move(idle_.back().connection);
      idle_.pop_back();
      ++in_use_;
      return Loan(this, std::move(connection), now);
    }
    // One whose snapshot is being ended is back in microseconds; opening
    // another takes far longer (and it would stay open for kIdleClose).
    if (ending_ == 0 && in_use_ + closing_ < currentCapacity()) {
      ++in_use_;
      return Loan(this, nullptr, now);
    }
  }
  // Every place is taken, or one is on its way back: wait for the first
  // loan that ends after the waiters already queued have been served. The
  // place passes on without leaving in_use_.
  Waiter self;
  waiters_.push_back(&self);
  while (!self.ready) self.wake.wait(mutex_);
  // Read again: the wait may have been long, and the holder ages a
  // snapshot by this time.
  return Loan(this, std::move(self.connection), Clock::now());
}

std::size_t ConnectionPool::currentCapacity() const {
  if (!ceiling_) return capacity_;
  // A ceiling of 0 still allows 1. take() gets here with mutex_ held, so the ceiling must not call
  // a method that locks it.
  return std::clamp<std::size_t>(ceiling_(), 1, capacity_);
}

bool ConnectionPool::handToWaiter(std::unique_ptr<StoreConnection>& connection) {
  if (waiters_.empty()) return false;
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  first->connection = std::move(connection);
  first->ready = true;
  first->wake.notifyOne();
  return true;
}

bool ConnectionPool::mayGoIdle(const StoreConnection& connection) const {
  return !connection.holdsSnapshot() ||
         (!checkpointing_ && connection.snapshotChanges() == changes_.load());
}

void ConnectionPool::giveBack(std::unique_ptr<StoreConnection> connection,
                              Clock::time_point since) {
  bool wake_closer = false;
  for (;;) {
    {
      base::MutexLock lock(mutex_);
      if (mayGoIdle(*connection)) {
        if (handToWaiter(connection)) return;
        --in_use_;
        const bool holds = connection->holdsSnapshot();
        idle_.push_back(Idle{std::move(connection), since});
        // The closer sleeps without a deadline only while none is idle; with
        // one it wakes by itself at the oldest idle connection's due time and
        // looks again, so a return needs no signal then (under load one would
        // come with nearly every listing), unless it brings a snapshot that
        // is due to end sooner than that.
        wake_closer = closer_waits_for_idle_ || (holds && closer_due_ > since + snapshot_idle_end_);
        break;
      }
    }
    // A commit came after the snapshot was last found current, and the
    // idle ones may have been seen to already: this one ends its own,
    // outside the lock (it is SQLite's work).
    if (!connection->endSnapshot().ok()) {
      connection.reset();
      release();
      return;
    }
  }
  if (wake_closer) closer_signal_.notifyOne();
}

template <typename Due>
std::vector<ConnectionPool::Idle> ConnectionPool::takeSnapshots(Due due) {
  std::vector<Idle> taken;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->connection->holdsSnapshot() && due(*it)) {
      taken.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  ending_ += taken.size();
  return taken;
}

void ConnectionPool::endSnapshots(std::vector<Idle> taken) {
  for (Idle& idle : taken) {
    // Closing it ends the snapshot too.
    if (!idle.connection->endSnapshot().ok()) idle.connection.reset();
  }
  base::MutexLock lock(mutex_);
  for (Idle& idle : taken) {
    --ending_;
    if (handToWaiter(idle.connection)) {
      ++in_use_;
      continue;
    }
    if (idle.connection == nullptr) continue;
    // Back where its idle time puts it: the closer takes the front first,
    // borrowers the back.
    const auto at = std::upper_bound(
        idle_.begin(), idle_.end(), idle.since,
        [](Clock::time_point since, const Idle& other) { return since < other.since; });
    idle_.insert(at, std::move(idle));
  }
}

ConnectionPool::Clock::time_point ConnectionPool::snapshotDue() const {
  Clock::time_point due = Clock::time_point::max();
  for (const Idle& idle : idle_) {
    if (idle.connection->holdsSnapshot()) due = std::min(due, idle.since + snapshot_idle_end_);
  }
  return due;
}

void ConnectionPool::changed(bool checkpointing) {
  std::vector<Idle> taken;
  {
    base::MutexLock lock(mutex_);
    checkpointing_ = checkpointing;
    changes_.fetch_add(1, std::memory_order_release);
    taken = takeSnapshots([](const Idle&) { return true; });
  }
  if (!taken.empty()) endSnapshots(std::move(taken));
}

void ConnectionPool::walChanged() { changed(false); }

void ConnectionPool::release() {
  base::MutexLock lock(mutex_);
  std::unique_ptr<StoreConnection> none;
  if (!handToWaiter(none)) --in_use_;
}

void ConnectionPool::checkpointBegins() { changed(true); }

void ConnectionPool::checkpointEnds() { changed(false); }

void ConnectionPool::closeIdle() {
  for (;;) {
    std::vector<Idle> surplus;
    std::vector<Idle> expired;
    bool stopping = false;
    {
      base::MutexLock lock(mutex_);
      if (stopping_) {
        // The idle ones close with the pool.
        surplus = std::move(idle_);
        stopping = true;
      } else if (idle_.empty()) {
        closer_due_ = Clock::time_point::max();
        closer_waits_for_idle_ = true;
        closer_signal_.wait(mutex_);
        closer_waits_for_idle_ = false;
        continue;
      } else {
        const Clock::time_point now = Clock::now();
        const Clock::time_point due = std::min(idle_.front().since + idle_close_, snapshotDue());
        if (now < due) {
          closer_due_ = due;
          (void)closer_signal_.waitUntil(mutex_, due);
          continue;
        }
        while (!idle_.empty() && idle_.front().since + idle_close_ <= now) {
          Idle due_one = std::move(idle_.front());
          idle_.erase(idle_.begin());
          if (keep_open_ && keep_open_(*due_one.connection)) {
            due_one.since = now;
            idle_.push_back(std::move(due_one));
            continue;
          }
          surplus.push_back(std::move(due_one));
        }
        closing_ += surplus.size();
        expired =
            takeSnapshots([&](const Idle& idle) { return idle.since + snapshot_idle_end_ <= now; });
      }
    }
    // Outside the lock: closing is SQLite's work (it ends a snapshot too).
    const bool closed = !surplus.empty();
    surplus.clear();
    if (stopping) return;
    if (!expired.empty()) endSnapshots(std::move(expired));
    if (!closed) continue;
    // What the closed connections held (page caches, lookaside) goes back
    // to the system rather than staying in malloc's free lists.
    (void)malloc_trim(0);
    base::MutexLock lock(mutex_);
    closing_ = 0;
  }
}

std::size_t ConnectionPool::idleConnections() const {
  base::MutexLock lock(mutex_);
  return idle_.size() + ending_;
}

std::size_t ConnectionPool::openConnections() const {
  base::MutexLock lock(mutex_);
  return idle_.size() + ending_ + in_use_ + closing_;
}

std::size_t ConnectionPool::waiting() const {
  base::MutexLock lock(mutex_);
  return waiters_.size();
}

}  // namespace notesd::notes
