#include "notes/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "notes/store_connection.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace notesd::notes {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<StoreConnection> memoryConnection() {
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(":memory:");
  EXPECT_TRUE(opened.ok()) << opened.message();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

// Takes a loan and fills it when the pool had none idle, as the store does.
ConnectionPool::Loan borrow(ConnectionPool& pool) {
  ConnectionPool::Loan loan = pool.take();
  if (loan.get() == nullptr) loan.fill(memoryConnection());
  return loan;
}

// `count` loans held at once, then all handed back.
void burst(ConnectionPool& pool, std::size_t count) {
  std::vector<ConnectionPool::Loan> loans;
  for (std::size_t i = 0; i < count; ++i) loans.push_back(borrow(pool));
}

TEST(ConnectionPool, LendsTheConnectionReturnedLast) {
  ConnectionPool pool(8);
  StoreConnection* first = nullptr;
  StoreConnection* second = nullptr;
  {
    ConnectionPool::Loan a = borrow(pool);
    ConnectionPool::Loan b = borrow(pool);
    first = a.get();
    second = b.get();
    EXPECT_EQ(pool.openConnections(), 2u);
    EXPECT_EQ(pool.idleConnections(), 0u);
  }  // b goes back first, then a
  EXPECT_EQ(pool.idleConnections(), 2u);
  EXPECT_EQ(pool.take().get(), first);
  // The loan above went back at once, so it is lent again.
  EXPECT_EQ(pool.take().get(), first);
  ConnectionPool::Loan held = pool.take();
  EXPECT_EQ(pool.take().get(), second);
}

// A full set makes borrowers wait, in order of arrival, and what comes back
// goes to them: never a connection beyond the set.
TEST(ConnectionPool, AFullSetMakesBorrowersWaitInOrder) {
  ConnectionPool pool(2);
  std::vector<ConnectionPool::Loan> held;
  held.push_back(borrow(pool));
  held.push_back(borrow(pool));
  std::mutex mutex;
  std::vector<std::string> served;
  std::vector<StoreConnection*> got;
  std::atomic<bool> let_go{false};
  std::vector<std::thread> waiters;
  for (const char* name : {"first", "second", "third"}) {
    const std::size_t before = pool.waiting();
    waiters.emplace_back([&, name] {
      ConnectionPool::Loan loan = borrow(pool);
      {
        std::lock_guard<std::mutex> lock(mutex);
        served.emplace_back(name);
        got.push_back(loan.get());
        EXPECT_LE(pool.openConnections(), 2u);
      }
      // Each keeps its loan until let go, so the next is served only by a
      // loan the test ends.
      while (!let_go.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(testing::waitFor([&] { return pool.waiting() == before + 1; }));
  }
  auto servedCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return served.size();
  };
  EXPECT_EQ(pool.openConnections(), 2u);
  StoreConnection* handed = held.back().get();
  held.pop_back();
  ASSERT_TRUE(testing::waitFor([&] { return servedCount() == 1; }));
  held.pop_back();
  ASSERT_TRUE(testing::waitFor([&] { return servedCount() == 2; }));
  let_go = true;
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(served, (std::vector<std::string>{"first", "second", "third"}));
  // The waiters got the connections that came back, not new ones.
  EXPECT_EQ(got.front(), handed);
  EXPECT_EQ(pool.openConnections(), 2u);
  EXPECT_EQ(pool.idleConnections(), 2u);
}

// A loan that ends empty (its open failed, or its connection was discarded)
// leaves its place to the first waiter, who opens one itself.
TEST(ConnectionPool, AnEmptyLoanLeavesItsPlaceToTheFirstWaiter) {
  ConnectionPool pool(1);
  std::thread waiter;
  {
    ConnectionPool::Loan failed = pool.take();
    EXPECT_EQ(failed.get(), nullptr);
    waiter = std::thread([&] {
      ConnectionPool::Loan loan = pool.take();
      EXPECT_EQ(loan.get(), nullptr);  // its place, to open a connection in
      loan.fill(memoryConnection());
    });
    ASSERT_TRUE(testing::waitFor([&] { return pool.waiting() == 1; }));
  }
  waiter.join();
  EXPECT_EQ(pool.openConnections(), 1u);
  {
    ConnectionPool::Loan loan = borrow(pool);
    loan.discard();
    EXPECT_EQ(loan.get(), nullptr);
  }
  EXPECT_EQ(pool.openConnections(), 0u);
  EXPECT_EQ(pool.idleConnections(), 0u);
}

// A connection its owner asks to keep (the listing cache's watch) stays
// open past its idle time, the others close; once no longer asked for it
// closes too.
TEST(ConnectionPool, AConnectionAskedForStaysOpenWhileIdle) {
  ConnectionPool pool(4, 50ms);
  std::atomic<const StoreConnection*> kept{nullptr};
  pool.setKeepOpen([&](const StoreConnection& connection) { return &connection == kept.load(); });
  {
    ConnectionPool::Loan a = borrow(pool);
    ConnectionPool::Loan b = borrow(pool);
    kept = a.get();
  }
  ASSERT_TRUE(testing::waitFor([&] { return pool.openConnections() == 1; }))
      << pool.openConnections() << " open";
  // Several idle times later it is still there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.openConnections(), 1u);
  kept = nullptr;
  EXPECT_TRUE(testing::waitFor([&] { return pool.openConnections() == 0; }));
}

TEST(ConnectionPool, KeepsWhatALoadUsesWhileItLasts) {
  ConnectionPool pool(64);
  burst(pool, 40);
  EXPECT_EQ(pool.idleConnections(), 40u);
  // A later, smaller crowd reuses them and opens none.
  burst(pool, 25);
  EXPECT_EQ(pool.openConnections(), 40u);
}

// After a quiet while, with no call at all, none stays open; one in use is
// never closed, however long it is out.
TEST(ConnectionPool, IdleConnectionsCloseByThemselves) {
  ConnectionPool pool(64, 50ms);
  burst(pool, 20);
  EXPECT_TRUE(testing::waitFor([&] { return pool.openConnections() == 0; }))
      << pool.openConnections() << " open";
  ConnectionPool::Loan a = borrow(pool);
  ConnectionPool::Loan b = borrow(pool);
  ConnectionPool::Loan c = borrow(pool);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pool.openConnections(), 3u);
}

// One listing on a loan as the store runs it, which leaves the loan's
// connection holding its snapshot (in WAL mode, once the connection has
// opened the WAL).
void listOn(ConnectionPool& pool, ConnectionPool::Loan& loan) {
  StoreConnection& connection = *loan.get();
  ASSERT_TRUE(connection.readyForListing(pool.changes(), loan.takenAt()).ok());
  base::Status listed = connection.run(Sql::kList, {std::string_view("ann"), std::int64_t{-1}});
  ASSERT_TRUE(listed.ok()) << listed.message();
  ASSERT_TRUE(connection.afterListing(true).ok());
}

// A snapshot that a change of the store may have made stale never stays on
// an idle connection: the pool ends those of the idle ones, a connection
// that comes back after the change ends its own, and none goes idle with
// one while a checkpoint runs.
TEST(ConnectionPool, EndsSnapshotsOnceTheStoreChangedTheWal) {
  struct Case {
    const char* name;
    std::function<void(ConnectionPool&)> while_lent;  // before the loan ends
    std::function<void(ConnectionPool&)> while_idle;  // after it ended
    bool held;                                        // at the next loan
  };
  const auto nothing = [](ConnectionPool&) {};
  const Case cases[] = {
      {"nothing changed", nothing, nothing, true},
      {"a batch while it is idle", nothing, [](ConnectionPool& p) { p.walChanged(); }, false},
      {"a batch while it is lent", [](ConnectionPool& p) { p.walChanged(); }, nothing, false},
      {"a checkpoint running when it comes back", [](ConnectionPool& p) { p.checkpointBegins(); },
       [](ConnectionPool& p) { p.checkpointEnds(); }, false},
      {"a checkpoint while it is idle", nothing,
       [](ConnectionPool& p) {
         p.checkpointBegins();
         p.checkpointEnds();
       },
       false},
  };
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file,
                   testing::shippedSchema() + ";INSERT INTO notes VALUES('n1', 'ann', 'one')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No connection ages out of its snapshot during the case.
    ConnectionPool pool(1, ConnectionPool::kIdleClose, nullptr, std::chrono::hours(1));
    {
      ConnectionPool::Loan loan = pool.take();
      base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
      ASSERT_TRUE(opened.ok()) << opened.message();
      loan.fill(std::move(opened).value());
      listOn(pool, loan);  // opens the WAL
      listOn(pool, loan);
      ASSERT_TRUE(loan.get()->holdsSnapshot());
      c.while_lent(pool);
    }
    c.while_idle(pool);
    ConnectionPool::Loan again = pool.take();
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again.get()->holdsSnapshot(), c.held);
  }
}

}  // namespace
}  // namespace notesd::notes
