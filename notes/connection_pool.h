// ConnectionPool: the idle SQLite connections of the note store, lent out
// one per operation. A connection is opened on demand by the borrower when
// none is idle; there is no upper bound on open connections and nobody waits
// for one.
//
// The pool keeps what the load needs: up to the most connections in use at
// once during the last kPeakWindow to 2 x kPeakWindow (never fewer than
// kMinIdle) stay open while idle. Under a steady load no connection is opened
// or closed; after a burst the extra ones are closed once the burst has been
// out of the window for a while. Idle connections have no maximum age.
//
// Ownership: the pool owns its idle connections; a Loan owns the one it
// holds and hands it back when it ends. Thread-safe: any thread may take and
// return; the pool's lock is never held while SQLite works (closing a
// connection included).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace notesd::notes {

class StoreConnection;

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // Idle connections kept however quiet the load.
  static constexpr std::size_t kMinIdle = 2;
  // How long a peak of connections in use keeps that many open.
  static constexpr std::chrono::seconds kPeakWindow{10};

  // One connection on loan, or an empty loan whose holder opens a
  // connection and fills it in. Either way the holder counts as using a
  // connection from take() until the loan ends: then a filled loan goes
  // back to the pool (or is closed when the pool keeps enough), and an
  // empty one (its open failed) just stops counting.
  class Loan {
   public:
    Loan(Loan&& other) noexcept;
    Loan& operator=(Loan&&) = delete;
    ~Loan();

    // The connection on loan; null until filled.
    StoreConnection* get() const { return connection_.get(); }
    // Hands the loan the connection its holder opened.
    void fill(std::unique_ptr<StoreConnection> connection);
    // Closes the connection instead of handing it back, for one left in a
    // state that the next borrower must not inherit.
    void discard();

   private:
    friend class ConnectionPool;
    Loan(ConnectionPool* pool, std::unique_ptr<StoreConnection> connection);

    ConnectionPool* pool_;
    std::unique_ptr<StoreConnection> connection_;
  };

  // `now` is the clock the peak window runs on (a test seam).
  explicit ConnectionPool(Now now = &Clock::now);
  // Closes the idle connections. No loan may be outstanding.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Lends the idle connection returned last (its cache is the warmest), or
  // an empty loan when none is idle.
  Loan take();

  // Connections now idle, and all now open or being opened (idle or lent).
  std::size_t idleConnections() const;
  std::size_t openConnections() const;

 private:
  void giveBack(std::unique_ptr<StoreConnection> connection);
  void release();
  // Starts a new peak window when the current one is over. Needs mutex_.
  void rollWindow(Clock::time_point now);

  const Now now_;

  // Guards every member below.
  mutable std::mutex mutex_;
  // The first returned longest ago (closed first when there are too many),
  // the last returned most recently (lent first).
  std::vector<std::unique_ptr<StoreConnection>> idle_;
  std::size_t in_use_ = 0;
  // The most in use at once in the current window and in the one before.
  std::size_t peak_ = 0;
  std::size_t previous_peak_ = 0;
  Clock::time_point window_start_;
};

}  // namespace notesd::notes
