#include "tests/support/test_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <thread>

#include "endpoints/endpoints.h"
#include "notes/note_id.h"

namespace notesd::testing {

std::string makeTempDir() {
  std::string pattern = "/tmp/notesd-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

void execSql(const std::string& path, std::string_view sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  std::string text(sql);
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << text;
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<std::vector<std::string>> querySql(const std::string& path, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
        row.emplace_back("NULL");
      } else {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
        int size = sqlite3_column_bytes(statement, i);
        row.emplace_back(bytes == nullptr ? ""
                                          : std::string(bytes, static_cast<std::size_t>(size)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

TestService::TestService(std::string_view schema) {
  db_path_ = makeTempDir() + "/notes.db";
  execSql(db_path_, schema);
  store_ = new notes::NoteStore(db_path_);
  router_ = new server::Router;
  endpoints::registerEndpoints(*router_, *store_, notes::processIdGenerator());
  server_ = new server::Server(*router_);
  auto failure = server_->listen(0);
  EXPECT_FALSE(failure.has_value()) << failure.value_or("");
  std::thread([server = server_] { server->serve(); }).detach();
}

std::vector<std::vector<std::string>> TestService::rows() const {
  return querySql(db_path_, "SELECT id, user, data FROM notes ORDER BY rowid");
}

}  // namespace notesd::testing
