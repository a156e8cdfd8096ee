// The service in-process for tests: a database file in a temporary directory
// (the shipped schema unless the test gives another), a store over it, the
// four endpoints and a server on an ephemeral loopback port. The directory is
// removed when the TestService goes; the server, its router and store stay
// until the test process ends (a server has no stop), with no file left
// under them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "notes/note_store.h"
#include "server/server.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd::testing {

class TestService {
 public:
  // The notes database as the service is run with it: db/schema.sql.
  TestService();
  // A database made by `schema` instead, for the cases that need another layout.
  explicit TestService(std::string_view schema);

  std::uint16_t port() const { return server_->port(); }
  const std::string& dbPath() const { return db_path_; }
  server::Server& server() { return *server_; }

  // All rows of the notes table as (id, user, data), in insertion order.
  Rows rows() const;

 private:
  TempDir dir_;
  std::string db_path_;
  server::Server* server_;
};

}  // namespace notesd::testing
