#include "notes/store_connection.h"

#include <sqlite3.h>

#include <cassert>
#include <memory>
#include <string>

#include "notes/store_status.h"
#include "notes/value_text.h"

namespace notesd::notes {
namespace {

// Read and write, create a missing file (never its directory), accept
// "file:" URIs, and serialize calls on each connection.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// How long a statement waits for a lock another connection holds before it
// fails with the busy error.
constexpr int kBusyTimeoutMs = 5000;

struct CloseHandle {
  void operator()(sqlite3* handle) const noexcept { sqlite3_close(handle); }
};

}  // namespace

std::string sqliteFailureText(sqlite3* connection, int code) {
  const char* generic = sqlite3_errstr(code);
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : generic;
  return sqliteErrorText(generic != nullptr ? generic : "", message != nullptr ? message : "",
                         code);
}

Result<std::unique_ptr<StoreConnection>> StoreConnection::open(const std::string& location) {
  using Opened = Result<std::unique_ptr<StoreConnection>>;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(location.c_str(), &raw, kOpenFlags, nullptr);
  // A failed open still hands back a handle to close.
  std::unique_ptr<sqlite3, CloseHandle> handle(raw);
  if (rc != SQLITE_OK) return Opened::failure(sqliteFailureText(handle.get(), rc));
  int set = sqlite3_extended_result_codes(handle.get(), 1);
  if (set == SQLITE_OK) set = sqlite3_busy_timeout(handle.get(), kBusyTimeoutMs);
  if (set != SQLITE_OK) return Opened::failure(sqliteFailureText(handle.get(), set));
  return std::unique_ptr<StoreConnection>(new StoreConnection(handle.release()));
}

StoreConnection::~StoreConnection() {
  [[maybe_unused]] const int rc = sqlite3_close(handle_);
  // Busy here means a statement was never finalized.
  assert(rc == SQLITE_OK);
}

}  // namespace notesd::notes
