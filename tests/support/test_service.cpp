#include "tests/support/test_service.h"

#include "endpoints/endpoints.h"
#include "ids/note_id.h"
#include "tests/support/in_process_server.h"

namespace notesd::testing {

TestService::TestService() : TestService(shippedSchema()) {}

TestService::TestService(std::string_view schema) : db_path_(dir_.file("notes.db")) {
  execSql(db_path_, schema);
  auto* store = new notes::NoteStore(db_path_);
  server_ = &startServer([store](server::Router& router) {
    endpoints::registerEndpoints(router, *store, ids::processIdGenerator());
  });
}

Rows TestService::rows() const {
  return querySql(db_path_, "SELECT id, user, data FROM notes ORDER BY rowid");
}

}  // namespace notesd::testing
