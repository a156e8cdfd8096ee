// Store failures carry a code the callers decide by: out of memory (a fault
// of one request) is told by SQLite's result code, never by the text, which
// stays exactly the store's text for the failure.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "notes/store_connection.h"

namespace notesd::notes {
namespace {

using base::Result;
using base::Status;
using base::StatusCode;

TEST(StoreStatus, SqliteFailuresAreCodedByTheResultCode) {
  struct Case {
    int result;
    StatusCode code;
    const char* text;
  };
  const Case cases[] = {
      {SQLITE_NOMEM, StatusCode::kOutOfMemory, "out of memory (7)"},
      {SQLITE_ERROR, StatusCode::kFailed, "SQL logic error (1)"},
      {SQLITE_BUSY, StatusCode::kFailed, "database is locked (5) (SQLITE_BUSY)"},
      {SQLITE_CANTOPEN, StatusCode::kFailed, "unable to open database file (14)"},
      // Its text tells of memory, its code is an I/O failure.
      {SQLITE_IOERR_NOMEM, StatusCode::kFailed, "disk I/O error (3082)"},
      {SQLITE_CONSTRAINT_TRIGGER, StatusCode::kFailed, "constraint failed (1811)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const Status status = sqliteFailure(nullptr, c.result);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.text);
  }
}

TEST(StoreStatus, AFailureKeepsItsCodeAndText) {
  EXPECT_TRUE(Status::success().ok());
  EXPECT_EQ(Status::success().code(), StatusCode::kOk);
  EXPECT_EQ(Status::success().message(), "");

  const Status plain = Status::failure("sql: expected 2 destination arguments in Scan, not 3");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.code(), StatusCode::kFailed);

  // A message that reads like running out of memory is no such failure.
  const Status worded = Status::failure("out of memory (7)");
  EXPECT_EQ(worded.code(), StatusCode::kFailed);

  const Result<int> failed = Result<int>::failure(Status::failure(StatusCode::kFileReplaced, "x"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), StatusCode::kFileReplaced);
  EXPECT_EQ(failed.message(), "x");
  const Result<int> held = 5;
  EXPECT_TRUE(held.ok());
  EXPECT_EQ(held.status().code(), StatusCode::kOk);
}

}  // namespace
}  // namespace notesd::notes
