#include "notes/store_connection.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "notes/file_layer.h"
#include "notes/value_text.h"

namespace notesd::notes {
namespace {

// Read and write, create a missing file (never its directory), accept
// "file:" URIs. No mutex of its own per connection (SQLite's multi-thread
// mode): the pool lends a connection to one thread at a time, and its lock
// orders one borrower's use before the next. The serialized mode would lock
// and unlock that mutex on every call, each column read of a listed row
// included: an eighth of a listing's time, for nothing.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Each connection reads the file's pages where they lie in a memory mapping,
// up to this ceiling (past it, by read calls): one mapping of the file that
// every connection shares, made by the layer in vfs/mapped_reads.h. A mapped page that cannot be
// read (the file cut short by another process, an I/O error of the disk) ends the process by
// SIGBUS, after one line logged (base/bus_error.h), where a read call gives SQLite an error and
// so the fatal stop; the unit restarts the service either way, and nothing
// acknowledged is lost (notes/README.md, "Memory", has the figures).
constexpr const char* kMapping = "PRAGMA mmap_size = 1073741824";
static_assert(kMapCeiling == 1073741824, "kMapping names the ceiling");

// Sets the connection's mapping ceiling; SQLite's code. Touches no file.
int setMapCeiling(sqlite3* handle) {
  return sqlite3_exec(handle, kMapping, nullptr, nullptr, nullptr);
}

// The system's text for `error`, in lower case as the line goes on.
std::string systemReason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why the file at `location` cannot be opened, as far as the system tells:
// the directory missing or not one, the name a directory, or the system's
// text for what the open met (`error`, its errno; 0 when it gave none).
std::string openFailureReason(const std::string& path, int error) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    const int dir_error = errno;
    if (dir_error == ENOENT) return "no such directory " + dir;
    if (dir_error == ENOTDIR) return "a part of " + dir + " is not a directory";
    return "cannot look up " + dir + ": " + systemReason(dir_error);
  }
  if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return path + " is a directory";
  if (::stat(path.c_str(), &info) != 0) {
    // SQLite tries a read-only open after the create fails, so its errno
    // is that of the second try (no such file): the directory is asked.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) error = errno;
    return "cannot create it in " + dir + ": " + systemReason(error != 0 ? error : ENOENT);
  }
  return systemReason(error != 0 ? error : EACCES);
}

// The open's failure text. When the file cannot be opened at all, SQLite
// says only "unable to open database file"; the path (without "./" in
// front) and the reason go between that and the code.
base::Status openFailure(sqlite3* handle, int rc, const std::string& location) {
  if ((rc & 0xFF) != SQLITE_CANTOPEN || location.starts_with("file:") || location.empty() ||
      location == ":memory:") {
    return sqliteFailure(handle, rc);
  }
  std::string path = location;
  if (path.starts_with("./")) path.erase(0, 2);
  const int error = handle != nullptr ? sqlite3_system_errno(handle) : 0;
  const char* generic = sqlite3_errstr(rc);
  return base::Status::failure(base::StatusCode::kFailed,
                               std::string(generic != nullptr ? generic : "") + " " + path + ": " +
                                   openFailureReason(path, error) + " (" + std::to_string(rc) +
                                   ")");
}

}  // namespace

int Param::bind(sqlite3_stmt* statement, int index) const {
  if (!is_text_) return sqlite3_bind_int64(statement, index, integer_);
  if (text_.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  // Never a null pointer: that would bind NULL.
  const char* bytes = text_.empty() ? "" : text_.data();
  return sqlite3_bind_text(statement, index, bytes, static_cast<int>(text_.size()), SQLITE_STATIC);
}

std::string_view sqlText(Sql sql) { return kSqlTexts[static_cast<std::size_t>(sql)].text; }

base::Status sqliteFailure(sqlite3* connection, int code) {
  const char* generic = sqlite3_errstr(code);
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : generic;
  // The primary code: SQLITE_NOMEM has no extended variants, but the low
  // byte is what names the kind of any code.
  const base::StatusCode kind =
      (code & 0xFF) == SQLITE_NOMEM ? base::StatusCode::kOutOfMemory : base::StatusCode::kFailed;
  return base::Status::failure(kind, sqliteErrorText(generic != nullptr ? generic : "",
                                                     message != nullptr ? message : "", code));
}

base::Result<std::unique_ptr<StoreConnection>> StoreConnection::open(const std::string& location) {
  using Opened = base::Result<std::unique_ptr<StoreConnection>>;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(location.c_str(), &raw, kOpenFlags, vfs::mappedReadsVfsName());
  // A failed open still hands back a handle to close.
  Handle handle(raw);
  if (rc != SQLITE_OK) return Opened::failure(openFailure(handle.get(), rc, location));
  int set = sqlite3_extended_result_codes(handle.get(), 1);
  if (set == SQLITE_OK) set = sqlite3_busy_timeout(handle.get(), kBusyTimeoutMs);
  if (set == SQLITE_OK) set = setMapCeiling(handle.get());
  if (set != SQLITE_OK) return Opened::failure(sqliteFailure(handle.get(), set));
  // The pager keeps its file for the connection's life.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
    file = nullptr;
  }
  return std::unique_ptr<StoreConnection>(new StoreConnection(std::move(handle), file));
}

void StoreConnection::CloseConnection::operator()(sqlite3* handle) const noexcept {
  [[maybe_unused]] const int rc = sqlite3_close(handle);
  // Busy here means a statement was never finalized.
  assert(rc == SQLITE_OK);
}

StoreConnection::~StoreConnection() {
  if (before_close_) before_close_(*this);
  // Closing would end it too; ended first, the read is let go before the
  // statements go (then the handle, by the members' order).
  (void)endSnapshot();
}

base::Status StoreConnection::run(Sql sql, std::initializer_list<Param> params) {
  return run(sql, params, [](sqlite3_stmt*) { return base::Status::success(); });
}

base::Status StoreConnection::readyForListing(std::uint64_t changes,
                                              std::chrono::steady_clock::time_point now) {
  const std::optional<WalIndexHeader> header = walIndexHeader(file_);
  // SQLite ends a transaction by itself after some errors; nothing is held
  // then.
  if (holds_snapshot_ && sqlite3_get_autocommit(handle_.get()) != 0) holds_snapshot_ = false;
  if (holds_snapshot_) {
    if (header && *header == snapshot_header_ && now - snapshot_begun_ < kSnapshotLife) {
      snapshot_changes_ = changes;
      return base::Status::success();
    }
    base::Status ended = endSnapshot();
    if (!ended.ok()) return ended;
  }
  // No header (the first listing on the connection, before SQLite opened
  // the WAL; a rollback journal; a writer between the two copies): the
  // listing reads on its own, as a single statement.
  if (!header) return base::Status::success();
  base::Status begun = run(Sql::kBeginRead);
  if (!begun.ok()) return begun;
  // The snapshot is taken at the listing's first read, after this header
  // was read: if the header is the same at the next listing, nothing was
  // committed in between, and the snapshot is that header's content.
  holds_snapshot_ = true;
  snapshot_header_ = *header;
  snapshot_begun_ = now;
  snapshot_changes_ = changes;
  return base::Status::success();
}

base::Status StoreConnection::afterListing(bool listed) {
  if (!holds_snapshot_) return base::Status::success();
  if (listed) {
    // Kept only while it is still current: a commit during the listing
    // would make the next one end it anyway, and meanwhile it would hold
    // back the checkpoint. No header means the WAL index is gone (the file
    // left WAL mode during the read), and a read held in a rollback journal
    // would lock writers out.
    const std::optional<WalIndexHeader> header = walIndexHeader(file_);
    if (header && *header == snapshot_header_) return base::Status::success();
  }
  return endSnapshot();
}

base::Status StoreConnection::endSnapshot() {
  if (!holds_snapshot_) return base::Status::success();
  holds_snapshot_ = false;
  if (sqlite3_get_autocommit(handle_.get()) != 0) return base::Status::success();
  return run(Sql::kCommit);
}

sqlite3_stmt* StoreConnection::statement(Sql sql, base::Status& failure) {
  Statement& kept = statements_[static_cast<std::size_t>(sql)];
  if (kept != nullptr) return kept.get();
  const std::string_view text = sqlText(sql);
  sqlite3_stmt* compiled = nullptr;
  const int rc = sqlite3_prepare_v3(handle_.get(), text.data(), static_cast<int>(text.size()),
                                    SQLITE_PREPARE_PERSISTENT, &compiled, nullptr);
  // Null after a failed compile; owned either way.
  kept.reset(compiled);
  if (rc != SQLITE_OK) {
    failure = sqliteFailure(handle_.get(), rc);
    kept.reset();
  }
  return kept.get();
}

base::Status StoreConnection::bindAll(sqlite3_stmt* statement,
                                      std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    const int rc = param.bind(statement, index++);
    // A text too long to bind is refused before SQLite sees it: no
    // connection message belongs to it.
    if (rc != SQLITE_OK) return sqliteFailure(rc == SQLITE_TOOBIG ? nullptr : handle_.get(), rc);
  }
  return base::Status::success();
}

base::Status StoreConnection::finish(Sql sql, base::Status outcome) {
  Statement& kept = statements_[static_cast<std::size_t>(sql)];
  if (outcome.ok()) {
    // After a clean run the reset reports nothing; it still counts if it does.
    const int reset = sqlite3_reset(kept.get());
    sqlite3_clear_bindings(kept.get());  // the bound texts belong to the caller
    if (reset == SQLITE_OK) return outcome;
    outcome = sqliteFailure(handle_.get(), reset);
  }
  // The text is taken; the statement goes, and the next run compiles it
  // afresh.
  kept.reset();
  return outcome;
}

}  // namespace notesd::notes
