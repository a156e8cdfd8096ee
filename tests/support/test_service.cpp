/*
 * Builds the service from the bottom up: the temporary directory, the database file made by the
 * schema, the store over it, then a server whose endpoints use that store.
 */
#include "tests/support/test_service.h"

#include "endpoints/endpoints.h"
#include "ids/note_id.h"

namespace notesd::testing {

TestService::TestService() : TestService(shippedSchema()) {}

TestService::TestService(std::string_view schema) : db_path_(dir_.file("notes.db")) {
  execSql(db_path_, schema);
  store_ = std::make_unique<notes::NoteStore>(db_path_);
  // The lambda captures the bare pointer; store_ keeps ownership and outlives the server.
  server_ = startServer([store = store_.get()](handler::Router& router) {
    endpoints::registerEndpoints(router, *store, ids::processIdGenerator());
  });
}

// The server first: its connections may still reach the store.
TestService::~TestService() { server_.reset(); }

Rows TestService::rows() const {
  return querySql(db_path_, "SELECT id, user, data FROM notes ORDER BY rowid");
}

}  // namespace notesd::testing
