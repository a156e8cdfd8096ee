// StoreConnection: one SQLite connection of the note store, with the store's
// statements compiled on it once each and kept for its life, and the one
// helper that runs them (bind, step, reset).
//
// Ownership: the object owns its handle and its statements (each a
// unique_ptr whose deleter finalizes or closes it); the statements go
// before the handle. Thread-safety: none of its own; one thread at a
// time uses it (the pool lends it to one borrower), in SQLite's
// multi-thread mode.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "notes/file_layer.h"

namespace notesd::notes {

// The statements the store runs, each named in kSqlTexts below.
enum class Sql : std::size_t {
  kList,
  kInsert,
  kDelete,
  kBegin,
  kBeginRead,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kTableHooks,
  kCount,  // not a statement: how many there are
};

struct SqlText {
  Sql sql;
  std::string_view text;
};

// Every SQL text the store runs, in the order of Sql. Values are always
// bound to the "?", never spliced in.
inline constexpr SqlText kSqlTexts[] = {
    {Sql::kList, "SELECT * FROM notes WHERE user = ? LIMIT ?"},
    {Sql::kInsert, "INSERT INTO notes VALUES(?, ?, ?)"},  // (id, user, data)
    {Sql::kDelete, "DELETE FROM notes WHERE user = ? AND id = ?"},
    {Sql::kBegin, "BEGIN IMMEDIATE"},
    {Sql::kBeginRead, "BEGIN"},  // deferred: the first read takes the snapshot
    {Sql::kCommit, "COMMIT"},
    {Sql::kRollback, "ROLLBACK"},
    {Sql::kSavepoint, "SAVEPOINT write"},
    {Sql::kRelease, "RELEASE write"},
    {Sql::kRollbackTo, "ROLLBACK TO write"},
    // What else may change rows when a write changes the table: a trigger
    // on it (a view's too), or a virtual table's own code.
    {Sql::kTableHooks,
     "SELECT count(*) FROM sqlite_schema WHERE tbl_name = 'notes' COLLATE NOCASE"
     " AND (type = 'trigger' OR sql LIKE 'CREATE VIRTUAL%')"},
};
inline constexpr std::size_t kSqlCount = static_cast<std::size_t>(Sql::kCount);

namespace store_connection_internal {
constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < kSqlCount; ++i) {
    if (static_cast<std::size_t>(kSqlTexts[i].sql) != i) return false;
  }
  return true;
}
}  // namespace store_connection_internal
// A statement added without its text, or a text out of place, fails here.
static_assert(std::size(kSqlTexts) == kSqlCount, "every Sql needs its text in kSqlTexts");
static_assert(store_connection_internal::inEnumOrder(), "kSqlTexts out of the order of Sql");

// The text of `sql`, exactly as the store compiles it.
std::string_view sqlText(Sql sql);

// A value bound to one "?" of a statement: a text, every byte of it, or a
// signed 64-bit integer. A text is only viewed: its bytes must outlive the
// statement's run.
class Param {
 public:
  // Implicit, so that a call lists its values plainly: {user, limit}.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Param(std::string_view text) : text_(text) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Param(std::int64_t integer) : integer_(integer), is_text_(false) {}

  // Binds the value as parameter `index` (the first "?" being 1); returns
  // SQLite's code. The empty text binds as the empty text, never as NULL.
  int bind(sqlite3_stmt* statement, int index) const;

 private:
  std::string_view text_;
  std::int64_t integer_ = 0;
  bool is_text_ = true;
};

// The failure for SQLite's result `code`: kOutOfMemory for SQLITE_NOMEM,
// else kFailed, with the store's text taking the message of `connection`
// (null: the code's generic text). Made at once after the failing call: the
// next call on the connection overwrites the message.
base::Status sqliteFailure(sqlite3* connection, int code);

class StoreConnection {
 public:
  // How long a statement waits for a lock another connection holds before
  // it fails with the busy error.
  static constexpr int kBusyTimeoutMs = 5000;
  // The longest a held snapshot is read in again: a checkpoint of another
  // process that must start the WAL over (RESTART, TRUNCATE) holds every
  // writer back while it waits for the readers of the WAL, so nothing is
  // committed meanwhile, and a connection kept busy with listings would
  // otherwise keep its snapshot, and its read mark, until that checkpoint
  // gave up. A fresh read after the WAL was copied back reads the file
  // alone and lets it go on.
  static constexpr std::chrono::milliseconds kSnapshotLife{10};

  // Opens `location` (a file name, or a "file:" URI) for reading and
  // writing, creating a missing file but never its directory, with extended
  // result codes on. Fails with the store's error text.
  static base::Result<std::unique_ptr<StoreConnection>> open(const std::string& location);

  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  sqlite3* handle() const { return handle_.get(); }

  // Called once, at the start of the close (before anything is let go):
  // the listing cache forgets a connection it reads the WAL index through.
  void setBeforeClose(std::function<void(const StoreConnection&)> before_close) {
    before_close_ = std::move(before_close);
  }
  // The first region of the WAL index as this connection has it mapped
  // (walIndexRegion), and the header as it stands now; none before SQLite
  // opened the WAL, or in a rollback journal.
  void volatile* walRegion() const { return walIndexRegion(file_); }
  std::optional<WalIndexHeader> walHeader() const { return walIndexHeader(file_); }
  // Frames of the WAL copied back so far (walBackfill); none as above.
  std::optional<std::uint32_t> walCopied() const { return walBackfill(file_); }

  // Runs one statement from start to end: binds `params` in order, steps
  // until no row is left, handing each row to `on_row`, and resets it.
  // `on_row(statement)` returns a Status; its failure ends the run and is
  // its result. Otherwise the first SQLite failure is the result, its text
  // taken at once. The statement is compiled at its first run on this
  // connection and kept; SQLite compiles it again by itself when another
  // connection changed the schema. A statement whose run failed is dropped
  // and compiled afresh next time, so a failure never leaves anything behind.
  template <typename OnRow>
  base::Status run(Sql sql, std::initializer_list<Param> params, OnRow&& on_row);
  // Runs a statement that returns no rows (a row, should one come, is
  // ignored).
  base::Status run(Sql sql, std::initializer_list<Param> params = {});

  // Held snapshots. A listing leaves its read transaction open, and the next
  // listing on the connection reads in it again when the WAL index header
  // is still the one seen before the transaction began: nothing has been
  // committed since, by any connection of any process, so the snapshot is
  // exactly what a new read would see. Beginning and ending a read
  // transaction (the header read, a read mark taken under the lock every
  // connection of the file shares, the file's size looked at, all let go at
  // the end) then happens once per commit instead of once per listing.
  // Only in WAL mode with the index in shared memory: in a rollback journal
  // a held read would lock writers out.
  //
  // Readies the connection for a listing: keeps the snapshot it holds when
  // nothing was committed since it began and it began less than
  // kSnapshotLife ago, or ends it; then, when none is
  // held and the header can be read, begins a transaction that the
  // listing's first read takes its snapshot in. `changes` is the pool's
  // count of the store's changes to the WAL, read before this call; it is
  // kept with the snapshot. Fails with SQLite's text when the transaction cannot be
  // ended or begun; the connection must then be discarded.
  // `now` is the time the listing ages the snapshot by (read at most
  // shortly before).
  base::Status readyForListing(std::uint64_t changes, std::chrono::steady_clock::time_point now);
  // After a listing: ends the snapshot unless the listing succeeded and
  // the header is still the one the snapshot began after (nothing was
  // committed during the listing, and the file is still in WAL mode).
  // Fails as endSnapshot().
  base::Status afterListing(bool listed);
  // Ends the held snapshot, if any (a read-only COMMIT). Fails with
  // SQLite's text; the connection must then be discarded.
  base::Status endSnapshot();
  bool holdsSnapshot() const { return holds_snapshot_; }
  // The pool's count of changes when the held snapshot was last found
  // current.
  std::uint64_t snapshotChanges() const { return snapshot_changes_; }
  // The header read before the held snapshot began: what it holds is that
  // state, or one committed after it.
  const WalIndexHeader& snapshotHeader() const { return snapshot_header_; }

 private:
  struct CloseConnection {
    void operator()(sqlite3* handle) const noexcept;
  };
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
  };
  using Handle = std::unique_ptr<sqlite3, CloseConnection>;
  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

  StoreConnection(Handle handle, sqlite3_file* file) : handle_(std::move(handle)), file_(file) {}

  // The kept statement for `sql`, compiled now if need be; null on failure,
  // which is then in `failure`.
  sqlite3_stmt* statement(Sql sql, base::Status& failure);
  // Binds `params` to the statement.
  base::Status bindAll(sqlite3_stmt* statement, std::initializer_list<Param> params);
  // Ends a run with its outcome so far: reset and bindings cleared, or the
  // statement dropped when the run failed. Returns the run's result.
  base::Status finish(Sql sql, base::Status outcome);

  // Resets a statement when its run ends by an exception (out of memory in
  // a row's handler, say), so that it holds no read open on a connection
  // that goes back to the pool.
  class ResetOnThrow {
   public:
    explicit ResetOnThrow(sqlite3_stmt* statement)
        : statement_(statement), exceptions_(std::uncaught_exceptions()) {}
    ~ResetOnThrow() {
      if (std::uncaught_exceptions() > exceptions_) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
      }
    }
    ResetOnThrow(const ResetOnThrow&) = delete;
    ResetOnThrow& operator=(const ResetOnThrow&) = delete;

   private:
    sqlite3_stmt* statement_;
    int exceptions_;
  };

  Handle handle_;
  std::function<void(const StoreConnection&)> before_close_;
  // The main database file as the layer opened it (the header is read
  // through it); null when SQLite does not say.
  sqlite3_file* file_;
  // After handle_: finalized before it closes.
  std::array<Statement, kSqlCount> statements_{};
  // Whether a transaction of a listing is open, and the header seen before
  // it began.
  bool holds_snapshot_ = false;
  WalIndexHeader snapshot_header_;
  std::chrono::steady_clock::time_point snapshot_begun_;
  std::uint64_t snapshot_changes_ = 0;
};

template <typename OnRow>
base::Status StoreConnection::run(Sql sql, std::initializer_list<Param> params, OnRow&& on_row) {
  base::Status failure;
  sqlite3_stmt* prepared = statement(sql, failure);
  if (prepared == nullptr) return failure;
  const ResetOnThrow reset_on_throw(prepared);
  base::Status bound = bindAll(prepared, params);
  if (!bound.ok()) return finish(sql, std::move(bound));
  int rc;
  while ((rc = sqlite3_step(prepared)) == SQLITE_ROW) {
    base::Status row = on_row(prepared);
    if (!row.ok()) return finish(sql, std::move(row));
  }
  // An error at a later row fails the run just like one at the first.
  if (rc != SQLITE_DONE) return finish(sql, sqliteFailure(handle_.get(), rc));
  return finish(sql, base::Status::success());
}

}  // namespace notesd::notes
