// The service in-process for tests: a database file in a temporary directory
// (the shipped schema unless the test gives another), a store over it, the
// four endpoints and a server on an ephemeral loopback port. When the
// TestService goes, the server stops, then the store closes, then the
// directory is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "notes/note_store.h"
#include "server/server.h"
#include "tests/support/in_process_server.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd::testing {

class TestService {
 public:
  // The notes database as the service is run with it: db/schema.sql.
  TestService();
  // A database made by `schema` instead, for the cases that need another layout.
  explicit TestService(std::string_view schema);

  ~TestService();

  std::uint16_t port() const { return server_->port(); }
  const std::string& dbPath() const { return db_path_; }
  server::Server& server() { return server_->server(); }

  // All rows of the notes table as (id, user, data), in insertion order.
  Rows rows() const;

 private:
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<notes::NoteStore> store_;
  std::unique_ptr<InProcessServer> server_;  // uses store_
};

}  // namespace notesd::testing
