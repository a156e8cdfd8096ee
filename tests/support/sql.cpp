/*
 * Opens a separate SQLite connection for each call and closes it on return, with owning pointers
 * doing the cleanup on early returns too. Errors are reported as non-fatal googletest failures, so
 * the caller gets control back, with no rows from a query that does not compile.
 */
#include "tests/support/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace notesd::testing {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A failed open still hands back a handle to close, so it is owned first.
Db open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(path.c_str(), &raw);
  Db db(raw);
  if (rc != SQLITE_OK) {
    // sqlite3_errstr needs just the code, so it works even when no handle was made.
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errstr(rc);
    return nullptr;
  }
  return db;
}

}  // namespace

void execSql(const std::string& path, std::string_view sql) {
  Db db = open(path);
  if (db == nullptr) return;
  char* error = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  int rc = sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "") << " in " << text;
  sqlite3_free(error);
}

Rows querySql(const std::string& path, std::string_view sql) {
  Rows rows;
  Db db = open(path);
  if (db == nullptr) return rows;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Declared after db so that it is finalized first; sqlite3_close refuses to close a connection
  // with open statements.
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in " << sql;
    return rows;
  }
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
      if (sqlite3_column_type(statement.get(), i) == SQLITE_NULL) {
        row.emplace_back("NULL");
        continue;
      }
      // Numbers come back as their text, 42 as "42". The size is asked for after the blob because
      // that call may convert the value; a zero-length blob yields a null pointer.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.get(), i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), i));
      row.emplace_back(bytes == nullptr ? std::string() : std::string(bytes, size));
    }
  }
  return rows;
}

std::string shippedSchema() {
  std::ifstream file(NOTESD_SCHEMA_FILE);
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "cannot read " << NOTESD_SCHEMA_FILE;
  return text.str();
}

}  // namespace notesd::testing
