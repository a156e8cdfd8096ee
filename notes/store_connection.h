// StoreConnection: one SQLite connection of the note store, opened the way
// the store opens every connection, closed when the object goes away.
//
// Ownership: the object owns its handle. Thread-safety: used by one thread
// at a time (the pool lends it to one borrower); the handle itself runs in
// SQLite's serialized mode.
#pragma once

#include <memory>
#include <string>

#include "notes/store_status.h"

struct sqlite3;

namespace notesd::notes {

class StoreConnection {
 public:
  // Opens `location` (a file name, or a "file:" URI) for reading and
  // writing, creating a missing file but never its directory, with extended
  // result codes on. Fails with the store's error text.
  static Result<std::unique_ptr<StoreConnection>> open(const std::string& location);

  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  sqlite3* handle() const { return handle_; }

 private:
  explicit StoreConnection(sqlite3* handle) : handle_(handle) {}

  sqlite3* handle_;
};

// The store's text for an SQLite failure with `code`, taking the message of
// `connection` (null: the code's generic text). Copy it at once: the next
// call on the connection overwrites the message.
std::string sqliteFailureText(sqlite3* connection, int code);

}  // namespace notesd::notes
