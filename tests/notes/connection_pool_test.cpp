#include "notes/connection_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "notes/store_connection.h"

namespace notesd::notes {
namespace {

using Clock = ConnectionPool::Clock;

// The pool's clock in these tests: moved by hand.
Clock::time_point fake_now;
Clock::time_point fakeNow() { return fake_now; }

std::unique_ptr<StoreConnection> memoryConnection() {
  Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(":memory:");
  EXPECT_TRUE(opened.ok()) << opened.message();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() { fake_now = Clock::time_point(); }

  // Takes a loan and fills it when the pool had none idle, as the store does.
  ConnectionPool::Loan borrow() {
    ConnectionPool::Loan loan = pool_.take();
    if (loan.get() == nullptr) loan.fill(memoryConnection());
    return loan;
  }

  // `count` loans held at once, then all handed back.
  void burst(std::size_t count) {
    std::vector<ConnectionPool::Loan> loans;
    for (std::size_t i = 0; i < count; ++i) loans.push_back(borrow());
  }

  ConnectionPool pool_{&fakeNow};
};

TEST_F(ConnectionPoolTest, LendsTheConnectionReturnedLast) {
  StoreConnection* first = nullptr;
  StoreConnection* second = nullptr;
  {
    ConnectionPool::Loan a = borrow();
    ConnectionPool::Loan b = borrow();
    first = a.get();
    second = b.get();
    EXPECT_EQ(pool_.openConnections(), 2u);
    EXPECT_EQ(pool_.idleConnections(), 0u);
  }  // b goes back first, then a
  EXPECT_EQ(pool_.idleConnections(), 2u);
  EXPECT_EQ(pool_.take().get(), first);
  // The loan above went back at once, so it is lent again.
  EXPECT_EQ(pool_.take().get(), first);
  ConnectionPool::Loan held = pool_.take();
  EXPECT_EQ(pool_.take().get(), second);
}

TEST_F(ConnectionPoolTest, KeepsAsManyAsWereInUseAtOnce) {
  burst(40);
  EXPECT_EQ(pool_.idleConnections(), 40u);
  // A later, smaller crowd reuses them and opens none.
  burst(25);
  EXPECT_EQ(pool_.openConnections(), 40u);
  EXPECT_EQ(pool_.idleConnections(), 40u);
}

TEST_F(ConnectionPoolTest, ShrinksToTheRecentPeakOnceABurstIsOld) {
  burst(40);
  // One window later the burst is still the previous window's peak.
  fake_now += ConnectionPool::kPeakWindow;
  burst(5);
  EXPECT_EQ(pool_.idleConnections(), 40u);
  // One more window and only the recent peak of 5 stays.
  fake_now += ConnectionPool::kPeakWindow;
  burst(5);
  EXPECT_EQ(pool_.idleConnections(), 5u);
  EXPECT_EQ(pool_.openConnections(), 5u);
}

TEST_F(ConnectionPoolTest, AfterALongQuietKeepsTheFloor) {
  burst(40);
  fake_now += 5 * ConnectionPool::kPeakWindow;
  burst(1);
  EXPECT_EQ(pool_.idleConnections(), ConnectionPool::kMinIdle);
}

TEST_F(ConnectionPoolTest, ConnectionsHeldAcrossWindowsStillCount) {
  // 30 loans stay out while the windows turn; each return still finds a
  // peak of 30 and keeps them all.
  std::vector<ConnectionPool::Loan> loans;
  for (int i = 0; i < 30; ++i) loans.push_back(borrow());
  fake_now += 3 * ConnectionPool::kPeakWindow;
  while (!loans.empty()) loans.pop_back();
  EXPECT_EQ(pool_.idleConnections(), 30u);
}

TEST_F(ConnectionPoolTest, EmptyAndDiscardedLoansStopCounting) {
  {
    ConnectionPool::Loan unfilled = pool_.take();  // as when the open fails
    EXPECT_EQ(unfilled.get(), nullptr);
    EXPECT_EQ(pool_.openConnections(), 1u);
  }
  EXPECT_EQ(pool_.openConnections(), 0u);
  {
    ConnectionPool::Loan loan = borrow();
    loan.discard();
    EXPECT_EQ(loan.get(), nullptr);
  }
  EXPECT_EQ(pool_.openConnections(), 0u);
  EXPECT_EQ(pool_.idleConnections(), 0u);
}

}  // namespace
}  // namespace notesd::notes
