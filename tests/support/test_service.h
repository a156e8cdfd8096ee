// The service in-process for tests: a fresh database file with the notes
// table in a temporary directory, a store over it, the four endpoints and a
// server on an ephemeral loopback port, serving on a background thread.
// Each instance lives until the test process ends (the server never stops).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "notes/note_store.h"
#include "server/router.h"
#include "server/server.h"

namespace notesd::testing {

// A fresh temporary directory, e.g. /tmp/notesd-test-XXXXXX.
std::string makeTempDir();

// Runs SQL on a database file directly through SQLite (test-side checks and
// fixtures); fails the test on error.
void execSql(const std::string& path, std::string_view sql);

// Rows of a query, each column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> querySql(const std::string& path, std::string_view sql);

class TestService {
 public:
  // `schema` creates the table; the default is the service's own layout.
  explicit TestService(
      std::string_view schema = "CREATE TABLE notes(id TEXT, user TEXT, data TEXT)");

  std::uint16_t port() const { return server_->port(); }
  const std::string& dbPath() const { return db_path_; }
  server::Server& server() { return *server_; }

  // All rows of the notes table as (id, user, data).
  std::vector<std::vector<std::string>> rows() const;

 private:
  std::string db_path_;
  notes::NoteStore* store_;
  server::Router* router_;
  server::Server* server_;
};

}  // namespace notesd::testing
