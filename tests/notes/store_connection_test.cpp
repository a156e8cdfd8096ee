#include "notes/store_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd::notes {
namespace {

// Whether any statement of the connection is mid-run (and so holds a read
// open).
bool anyStatementBusy(sqlite3* handle) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr;
       s = sqlite3_next_stmt(handle, s)) {
    if (sqlite3_stmt_busy(s) != 0) return true;
  }
  return false;
}

TEST(StoreConnection, ARunEndedByAnExceptionLeavesNoStatementMidRun) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file,
                   "CREATE TABLE notes(id TEXT, user TEXT, data TEXT);"
                   "INSERT INTO notes VALUES('a1', 'ann', 'one'), ('a2', 'ann', 'two')");
  Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
  ASSERT_TRUE(opened.ok()) << opened.message();
  StoreConnection& connection = *opened.value();

  EXPECT_THROW((void)connection.run(Sql::kList, {std::string_view("ann"), std::int64_t{10}},
                                    [](sqlite3_stmt*) -> Status { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_FALSE(anyStatementBusy(connection.handle()));
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);

  // The kept statement serves the next run whole.
  int rows = 0;
  Status listed =
      connection.run(Sql::kList, {std::string_view("ann"), std::int64_t{10}}, [&](sqlite3_stmt*) {
        ++rows;
        return Status::success();
      });
  EXPECT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(rows, 2);
}

// No connection reads the file through a memory mapping, whatever the
// library's default: an unreadable mapped page would end the process by
// SIGBUS instead of the fatal stop.
TEST(StoreConnection, ReadsWithoutAMapping) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file, testing::shippedSchema());
  Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
  ASSERT_TRUE(opened.ok()) << opened.message();
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(opened.value()->handle(), "PRAGMA mmap_size", -1, &statement,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(statement, 0), 0);
  sqlite3_finalize(statement);
}

}  // namespace
}  // namespace notesd::notes
