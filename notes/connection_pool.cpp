/*
 * Lends out a bounded set of connections, with one mutex guarding the counts, the idle list and
 * the queue of waiters. A Loan's destructor ends its place through giveBack() when it holds a
 * connection and release() when it does not; both offer the place to a waiter first. A background
 * thread runs closeIdle() from construction until the destructor joins it.
 */
#include "notes/connection_pool.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "notes/store_connection.h"

namespace notesd::notes {

ConnectionPool::Loan::Loan(ConnectionPool* pool, std::unique_ptr<StoreConnection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

ConnectionPool::Loan::Loan(Loan&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

ConnectionPool::Loan::~Loan() {
  if (pool_ == nullptr) return;  // moved from
  if (connection_ != nullptr) {
    pool_->giveBack(std::move(connection_));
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
                               Ceiling ceiling)
    : capacity_(std::max<std::size_t>(1, capacity)),
      idle_close_(idle_close),
      ceiling_(std::move(ceiling)) {
  // The idle list never outgrows capacity_, so giveBack(), which runs inside a destructor, need
  // not allocate to store a connection.
  idle_.reserve(capacity_);
  closer_ = std::thread([this] { closeIdle(); });
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so closeIdle() cannot miss the signal between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  closer_signal_.notify_one();
  closer_.join();
}

ConnectionPool::Loan ConnectionPool::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (waiters_.empty()) {
    if (!idle_.empty()) {
      std::unique_ptr<StoreConnection> connection = std::move(idle_.back().connection);
      idle_.pop_back();
      ++in_use_;
      return Loan(this, std::move(connection));
    }
    // Nothing is idle here, so these counts cover every open place: of 4 allowed, 2 in use and 1
    // closing leave room for one.
    if (in_use_ + closing_ < currentCapacity()) {
      ++in_use_;
      return Loan(this, nullptr);
    }
  }
  // Every place is taken: wait for the first loan that ends after the
  // waiters already queued have been served. The place passes on without
  // leaving in_use_.
  Waiter self;
  waiters_.push_back(&self);
  self.wake.wait(lock, [&] { return self.ready; });
  return Loan(this, std::move(self.connection));
}

std::size_t ConnectionPool::currentCapacity() const {
  if (!ceiling_) return capacity_;
  // A ceiling of 0 still allows 1. take() gets here with mutex_ held, so the ceiling must not call
  // a method that locks it.
  return std::clamp<std::size_t>(ceiling_(), 1, capacity_);
}

// On false the caller's connection is untouched, so giveBack() can still store it.
bool ConnectionPool::handToWaiter(std::unique_ptr<StoreConnection>& connection) {
  if (waiters_.empty()) return false;
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  first->connection = std::move(connection);
  first->ready = true;
  // Signalled under the mutex: the Waiter lives on the stack of take(), which cannot return and
  // destroy it before the lock is free.
  first->wake.notify_one();
  return true;
}

void ConnectionPool::giveBack(std::unique_ptr<StoreConnection> connection) {
  const Clock::time_point now = Clock::now();
  bool wake_closer = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handToWaiter(connection)) return;
    --in_use_;
    idle_.push_back(Idle{std::move(connection), now});
    // The closer sleeps while none is idle.
    wake_closer = idle_.size() == 1;
  }
  if (wake_closer) closer_signal_.notify_one();
}

void ConnectionPool::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<StoreConnection> none;
  if (!handToWaiter(none)) --in_use_;
}

void ConnectionPool::closeIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      closer_signal_.wait(lock);
      continue;
    }
    const Clock::time_point due = idle_.front().since + idle_close_;
    if (Clock::now() < due) {
      closer_signal_.wait_until(lock, due);
      continue;
    }
    const Clock::time_point now = Clock::now();
    std::vector<Idle> surplus;
    // With a limit of 10 s, at 11 s the entries idle since 0 s and 1 s leave and one since 5 s
    // stays.
    while (!idle_.empty() && idle_.front().since + idle_close_ <= now) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    closing_ += surplus.size();
    lock.unlock();
    surplus.clear();
    // What the closed connections held (page caches, lookaside) goes back
    // to the system rather than staying in malloc's free lists.
    (void)malloc_trim(0);
    lock.lock();
    closing_ = 0;
  }
  // Stopping: the idle ones close with the pool.
  std::vector<Idle> rest = std::move(idle_);
  // The vector is destroyed after this unlock, so the last connections close without the lock.
  lock.unlock();
}

std::size_t ConnectionPool::idleConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::openConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size() + in_use_ + closing_;
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

}  // namespace notesd::notes
