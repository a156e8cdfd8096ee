#include "notes/connection_pool.h"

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

void ConnectionPool::Loan::discard() { connection_.reset(); }

ConnectionPool::ConnectionPool(Now now) : now_(now), window_start_(now()) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Loan ConnectionPool::take() {
  std::unique_ptr<StoreConnection> connection;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!idle_.empty()) {
    connection = std::move(idle_.back());
    idle_.pop_back();
  }
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
  return Loan(this, std::move(connection));
}

void ConnectionPool::giveBack(std::unique_ptr<StoreConnection> connection) {
  const Clock::time_point now = now_();
  std::vector<std::unique_ptr<StoreConnection>> surplus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rollWindow(now);
    --in_use_;
    idle_.push_back(std::move(connection));
    const std::size_t keep = std::max({kMinIdle, peak_, previous_peak_});
    if (idle_.size() > keep) {
      const auto coldest_end = idle_.begin() + static_cast<std::ptrdiff_t>(idle_.size() - keep);
      surplus.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(coldest_end));
      idle_.erase(idle_.begin(), coldest_end);
    }
  }
  // `surplus` closes here, outside the lock.
}

void ConnectionPool::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  --in_use_;
}

void ConnectionPool::rollWindow(Clock::time_point now) {
  if (now - window_start_ < kPeakWindow) return;
  // After a whole window or more without a return, the last window saw no
  // more in use than are in use now.
  previous_peak_ = now - window_start_ < 2 * kPeakWindow ? peak_ : in_use_;
  peak_ = in_use_;
  window_start_ = now;
}

std::size_t ConnectionPool::idleConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::openConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size() + in_use_;
}

}  // namespace notesd::notes
