#include "notes/note_store.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "notes/connection_pool.h"
#include "notes/file_identity.h"
#include "notes/file_layer.h"
#include "notes/listing_cache.h"
#include "notes/store_connection.h"
#include "notes/value_text.h"
#include "notes/write_queue.h"

namespace notesd::notes {
namespace {

// A listed row is (id, user, data).
constexpr int kListedColumns = 3;

// Room made in a list before the first row: enough for a usual page of
// notes, small enough to cost nothing for a huge limit.
constexpr std::int64_t kReservedPairs = 32;

void assignIntegerText(std::string& out, sqlite3_int64 value) {
  char buffer[24];  // 19 digits and a sign
  const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.assign(buffer, written.ptr);
}

base::Status nullFailure(sqlite3_stmt* statement, int column) {
  const char* name = sqlite3_column_name(statement, column);
  return base::Status::failure(nullScanErrorText(column, name != nullptr ? name : ""));
}

// The text of a number, an INTEGER or FLOAT value.
std::string numberText(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_FLOAT) return realText(sqlite3_value_double(value));
  std::string out;
  assignIntegerText(out, sqlite3_value_int64(value));
  return out;
}

// Views one column of the current row as text: TEXT and BLOB in SQLite's
// own buffer, a number in `scratch`, by its storage class. The column's
// value is found once and read through the value calls: each column call
// would find it again and look at the statement's state, three times a
// column. The statement is this thread's alone while it runs (no mutex is
// asked for), so reading its value directly is safe.
base::Status viewText(sqlite3* connection, sqlite3_stmt* statement, int column,
                      std::string& scratch, std::string_view& out) {
  sqlite3_value* value = sqlite3_column_value(statement, column);
  const int type = sqlite3_value_type(value);
  switch (type) {
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The pointer first, then the size, as SQLite asks.
      const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                              : sqlite3_value_blob(value);
      const int size = sqlite3_value_bytes(value);
      if (bytes == nullptr) {
        if (size != 0) return sqliteFailure(connection, SQLITE_NOMEM);
        out = {};
        return base::Status::success();
      }
      out = std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
      return base::Status::success();
    }
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      scratch = numberText(value);
      out = scratch;
      return base::Status::success();
    default:  // SQLITE_NULL
      return nullFailure(statement, column);
  }
}

// The connections the descriptor limit allows now, the committer's own
// included.
std::size_t connectionsUnderTheLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max(NoteStore::kMinConnections,
                  static_cast<std::size_t>(limit.rlim_cur) / NoteStore::kDescriptorsPerConnection);
}

// The page cache of the committer's connection, in KiB (a negative
// cache_size counts KiB).
const std::string kWriterCacheSql =
    "PRAGMA cache_size = -" + std::to_string(NoteStore::kWriterCacheKiB);

// Reads the file's header and the schema, and nothing of the table.
constexpr const char* kFirstRead = "PRAGMA schema_version";

// SQLite's WAL hook on the committer's connection: keeps the WAL's size
// after each commit and checkpoints nothing (it replaces the automatic
// checkpoint, which would run inside the COMMIT).
int recordWalPages(void* count, sqlite3*, const char*, int wal_pages) {
  auto& hook = *static_cast<WalHookCount*>(count);
  hook.pages = wal_pages;
  ++hook.commits;
  return SQLITE_OK;
}

// The listing cache's side of one write transaction, from the moment it
// holds the write lock (the header cannot change then but by this
// transaction) to its end: the users its writes name lose their entries
// once it has committed, before anyone hears of the writes (the cache
// drops them when its destructor runs, at the end of the transaction).
class CacheBracket {
 public:
  CacheBracket(ListingCache& cache, const StoreConnection& connection, const WalHookCount& hook,
               std::span<NoteWrite* const> writes, std::optional<WalIndexHeader>& last_header)
      : cache_(cache),
        connection_(connection),
        hook_(hook),
        commits_before_(hook.commits),
        before_(connection.walHeader()),
        last_header_(last_header) {
    users_.reserve(writes.size());
    for (const NoteWrite* write : writes) users_.push_back(write->user);
    cache_.writeBegins();
  }
  CacheBracket(const CacheBracket&) = delete;
  CacheBracket& operator=(const CacheBracket&) = delete;
  ~CacheBracket() {
    const std::optional<WalIndexHeader> after = connection_.walHeader();
    // The hook ran once for this commit, or the frame is in doubt (0 never
    // is a commit's).
    const std::uint32_t last_frame =
        hook_.commits == commits_before_ + 1 ? static_cast<std::uint32_t>(hook_.pages) : 0;
    cache_.writeEnds(before_, after, committed_, last_frame, users_);
    last_header_ = after;
  }

  // Whether the file was changed by another process since the store's
  // last write transaction (or none is known).
  bool changedFromOutside() const { return !before_ || !last_header_ || *before_ != *last_header_; }
  void committed(bool done) { committed_ = done; }

 private:
  ListingCache& cache_;
  const StoreConnection& connection_;
  const WalHookCount& hook_;
  const std::uint64_t commits_before_;
  const std::optional<WalIndexHeader> before_;
  std::optional<WalIndexHeader>& last_header_;
  std::vector<std::string_view> users_;
  bool committed_ = false;
};

// The affinity SQLite gives a column of declared type `type`: true for
// TEXT or BLOB (none), where a bound text is stored and compared as it is.
bool keepsTextAsIs(std::string_view type) {
  std::string upper(type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("INT")) return false;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return true;
  return upper.empty() || has("BLOB");
}

// Gives every write of `writes` its final outcome.
void finishAll(std::span<NoteWrite* const> writes, const base::Status& status) {
  for (NoteWrite* write : writes) {
    write->status = status;
    write->finished = true;
  }
}

bool inTransaction(const StoreConnection& connection) {
  return sqlite3_get_autocommit(connection.handle()) == 0;
}

// Runs the statements of one write.
base::Status applyWrite(StoreConnection& connection, const NoteWrite& write) {
  const std::string_view user = write.user;
  const std::string_view data = write.data;
  const std::string_view id = write.id;
  switch (write.kind) {
    case NoteWrite::Kind::kInsert:
      return connection.run(Sql::kInsert, {id, user, data});
    case NoteWrite::Kind::kDelete:
      return connection.run(Sql::kDelete, {user, id});
    case NoteWrite::Kind::kReplace: {
      base::Status deleted = connection.run(Sql::kDelete, {user, id});
      if (!deleted.ok()) return deleted;
      return connection.run(Sql::kInsert, {id, user, data});
    }
  }
  return base::Status::success();
}

// Runs a write of one statement (an insert, a delete) with no savepoint of
// its own: SQLite undoes a failed statement's changes by itself, or ends the
// whole transaction (some errors, and a trigger's RAISE(ROLLBACK)). Only a
// conflict resolved by FAIL keeps what the statement had changed before it
// failed (a trigger's rows, the rows a delete had reached): that cannot be
// undone alone, so `intact` then says false as well, and the others run
// again in a new transaction.
base::Status applyStatement(StoreConnection& connection, const NoteWrite& write, bool& intact) {
  const sqlite3_int64 changes_before = sqlite3_total_changes64(connection.handle());
  base::Status done = applyWrite(connection, write);
  intact = done.ok() || (inTransaction(connection) &&
                         sqlite3_total_changes64(connection.handle()) == changes_before);
  return done;
}

// Runs a write of two statements (a replace) inside its own savepoint of
// the open transaction. When it fails, its changes are undone and `intact`
// says whether the transaction survived that (false: SQLite rolled it back,
// or the undo failed).
base::Status applyInSavepoint(StoreConnection& connection, const NoteWrite& write, bool& intact) {
  intact = true;
  base::Status done = connection.run(Sql::kSavepoint);
  if (done.ok()) done = applyWrite(connection, write);
  if (done.ok()) done = connection.run(Sql::kRelease);
  if (done.ok()) return done;
  // The failure's text is taken; undo the write alone, if the transaction
  // is still there to undo it in.
  intact = inTransaction(connection) && connection.run(Sql::kRollbackTo).ok() &&
           connection.run(Sql::kRelease).ok();
  return done;
}

// Runs one write so that, should it fail, it leaves nothing behind.
base::Status applyAlone(StoreConnection& connection, const NoteWrite& write, bool& intact) {
  if (write.kind == NoteWrite::Kind::kReplace) return applyInSavepoint(connection, write, intact);
  return applyStatement(connection, write, intact);
}

// What a write transaction tells besides its writes' outcomes.
struct TransactionHooks {
  ListingCache& cache;
  const WalHookCount& wal_hook;
  std::optional<WalIndexHeader>& last_header;
  // Whether the cache may drop the listings of the users written alone.
  std::function<bool(StoreConnection&)> per_user;
};

// Runs `pending` in one transaction on `connection`, once `file` is found
// still at its path. A write that fails is finished with its failure and
// leaves `pending`. Returns true when every write is finished: committed, or
// failed with the commit (or the begin, or the file check). Returns false
// when the transaction was lost midway: what it had done is gone, and the
// writes left in `pending` (none finished) must run again. Each lost pass
// finishes at least the write that lost it, so the passes come to an end.
bool runTransaction(StoreConnection& connection, FileIdentity& file,
                    std::vector<NoteWrite*>& pending, const TransactionHooks& hooks) {
  // IMMEDIATE takes the write lock up front, so no write of the batch meets
  // a busy error halfway through.
  base::Status begun = connection.run(Sql::kBegin);
  if (!begun.ok()) {
    finishAll(pending, begun);
    return true;
  }
  // Writes to a file no longer at the path would be lost with it.
  base::Status same_file = file.check(connection.handle());
  if (!same_file.ok()) {
    (void)connection.run(Sql::kRollback);
    finishAll(pending, same_file);
    return true;
  }
  CacheBracket cached(hooks.cache, connection, hooks.wal_hook, pending, hooks.last_header);
  if (cached.changedFromOutside()) hooks.cache.setPerUserExact(hooks.per_user(connection));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    NoteWrite* write = pending[i];
    bool intact = true;
    base::Status applied = applyAlone(connection, *write, intact);
    if (applied.ok()) {
      pending[kept++] = write;
      continue;
    }
    finishAll({&write, 1}, applied);
    if (intact) continue;
    // The transaction is gone or in doubt: drop what is left of it and run
    // the others again in a new one.
    if (inTransaction(connection)) (void)connection.run(Sql::kRollback);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(kept),
                  pending.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return pending.empty();
  }
  pending.resize(kept);
  if (pending.empty()) {
    // Every write failed: nothing to commit. Rolling back also leaves a new,
    // empty file as it was, where a commit would write its first page.
    (void)connection.run(Sql::kRollback);
    return true;
  }
  base::Status committed = connection.run(Sql::kCommit);
  cached.committed(committed.ok());
  if (committed.ok()) {
    // Looked at again with the batch's frames in the WAL: a file copied over
    // the open one meanwhile fails the batch before it is acknowledged, and
    // the next batch judges the file by what this commit left.
    base::Status still_same = file.checkAfterCommit(connection.handle());
    if (!still_same.ok()) committed = still_same;
  }
  // A commit that failed (busy, say) may leave the transaction open; its
  // writes must not land later with someone else's.
  if (!committed.ok() && inTransaction(connection)) (void)connection.run(Sql::kRollback);
  finishAll(pending, committed);
  return true;
}

}  // namespace

NoteStore::NoteStore(std::string location, std::size_t max_connections)
    : location_(std::move(location)),
      file_(location_),
      // One of the set is the committer's own.
      pool_(std::max<std::size_t>(2, max_connections) - 1, ConnectionPool::kIdleClose,
            [] { return connectionsUnderTheLimit() - 1; }) {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which request threads then queue on. Nothing reads them.
  // The setting only takes before the library's first use; later it is
  // refused and changes nothing.
  static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatus_off;
  // The connection the cache reads the WAL index through stays open while
  // listings are served from memory: its close would empty the cache.
  pool_.setKeepOpen([this](const StoreConnection& connection) {
    return cache_.keepsOpen(&connection, ConnectionPool::kIdleClose);
  });
}

NoteStore::~NoteStore() = default;

std::size_t NoteStore::idleConnections() const {
  return pool_.idleConnections() + (writer_state_.load() == 1 ? 1 : 0);
}

std::size_t NoteStore::openConnections() const {
  return pool_.openConnections() + (writer_state_.load() != 0 ? 1 : 0);
}

base::Result<ConnectionPool::Loan> NoteStore::takeConnection() {
  ConnectionPool::Loan loan = pool_.take();
  if (loan.get() != nullptr) return loan;
  // None idle: open one now, outside the pool's lock.
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(location_);
  if (!opened.ok()) return base::Result<ConnectionPool::Loan>::failure(opened.status());
  file_.record(opened.value()->handle());
  opened.value()->setBeforeClose(
      [this](const StoreConnection& closing) { cache_.forget(&closing); });
  loan.fill(std::move(opened).value());
  return loan;
}

base::Result<std::vector<NotePair>> NoteStore::getNotes(std::string_view user, std::int64_t limit) {
  using Listing = base::Result<std::vector<NotePair>>;
  // The list holds exactly the rows the select delivers (SQLite applies the
  // limit, a negative one meaning none). No count is taken first: it would
  // only size the list, and every failure it could meet (no table, no
  // column `user`) the select meets first too, with the same text.
  std::vector<NotePair> notes;
  notes.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kReservedPairs)));
  base::Status listed = listNotes(user, limit, [&](std::string_view id, std::string_view data) {
    notes.push_back(NotePair{std::string(id), std::string(data)});
  });
  if (!listed.ok()) return Listing::failure(std::move(listed));
  return notes;
}

base::Status NoteStore::listNotes(std::string_view user, std::int64_t limit,
                                  const RowSink& on_row) {
  return list(user, limit, on_row, nullptr);
}

base::Status NoteStore::listNotes(std::string_view user, std::int64_t limit, const RowSink& on_row,
                                  ListingFill& fill) {
  return list(user, limit, on_row, &fill);
}

base::Status NoteStore::list(std::string_view user, std::int64_t limit, const RowSink& on_row,
                             ListingFill* fill) {
  base::Result<ConnectionPool::Loan> taken = takeConnection();
  if (!taken.ok()) return taken.status();
  ConnectionPool::Loan& loan = taken.value();
  StoreConnection& connection = *loan.get();
  // Read before the header: a change counted after it is one the snapshot
  // may not have seen.
  base::Status ready = connection.readyForListing(pool_.changes(), loan.takenAt());
  if (!ready.ok()) {
    loan.discard();
    return ready;
  }
  // The state the listing reads, or one committed after it; none when it
  // reads outside a held snapshot.
  std::optional<WalIndexHeader> read_in;
  if (connection.holdsSnapshot()) read_in = connection.snapshotHeader();
  std::size_t rows = 0;
  std::string id_scratch;
  std::string data_scratch;
  // Columns are read in order, the owner in column 2 checked for NULL only
  // (it matched the bound user), as getNotes reads them.
  base::Status listed = connection.run(Sql::kList, {user, limit}, [&](sqlite3_stmt* row) {
    const int columns = sqlite3_column_count(row);
    if (columns != kListedColumns) return base::Status::failure(columnCountErrorText(columns));
    std::string_view id;
    base::Status read = viewText(connection.handle(), row, 0, id_scratch, id);
    if (!read.ok()) return read;
    if (sqlite3_column_type(row, 1) == SQLITE_NULL) return nullFailure(row, 1);
    std::string_view data;
    read = viewText(connection.handle(), row, 2, data_scratch, data);
    if (!read.ok()) return read;
    on_row(id, data);
    ++rows;
    return base::Status::success();
  });
  // Only a listing that succeeded, with every row in the fill, is kept.
  if (fill != nullptr && listed.ok() && fill->rows() == rows) {
    cache_.fill(user, limit, std::move(*fill), read_in, &connection, connection.walRegion());
  }
  // The listing's own outcome is what the caller hears; a snapshot that
  // cannot be ended goes with its connection.
  if (!connection.afterListing(listed.ok()).ok()) loan.discard();
  return listed;
}

base::Status NoteStore::newNote(std::string_view user, std::string_view data, std::string_view id) {
  NoteWrite write(NoteWrite::Kind::kInsert, user, data, id);
  return writes_.submit(write);
}

base::Status NoteStore::removeNote(std::string_view user, std::string_view id) {
  NoteWrite write(NoteWrite::Kind::kDelete, user, {}, id);
  return writes_.submit(write);
}

base::Status NoteStore::replaceNote(std::string_view user, std::string_view data,
                                    std::string_view id) {
  NoteWrite write(NoteWrite::Kind::kReplace, user, data, id);
  return writes_.submit(write);
}

void NoteStore::queueWrite(NoteWrite::Kind kind, std::string_view user, std::string_view data,
                           std::string_view id, WriteDone done) {
  // The write lives until its completion has run.
  auto write = std::make_shared<NoteWrite>(kind, user, data, id);
  NoteWrite& queued = *write;
  writes_.submit(queued, [write = std::move(write), done = std::move(done)](base::Status status) {
    done(std::move(status));
  });
}

void NoteStore::newNote(std::string_view user, std::string_view data, std::string_view id,
                        WriteDone done) {
  queueWrite(NoteWrite::Kind::kInsert, user, data, id, std::move(done));
}

void NoteStore::removeNote(std::string_view user, std::string_view id, WriteDone done) {
  queueWrite(NoteWrite::Kind::kDelete, user, {}, id, std::move(done));
}

void NoteStore::replaceNote(std::string_view user, std::string_view data, std::string_view id,
                            WriteDone done) {
  queueWrite(NoteWrite::Kind::kReplace, user, data, id, std::move(done));
}

std::size_t NoteStore::maxDescriptors() const {
  return 3 * (std::max(pool_.openConnections(), pool_.currentCapacity()) + 1) + 3;
}

std::size_t NoteStore::queuedWrites() const { return writes_.queued(); }

base::Result<StoreConnection*> NoteStore::writer() {
  if (writer_ == nullptr) {
    base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(location_);
    if (!opened.ok()) return base::Result<StoreConnection*>::failure(opened.status());
    writer_ = std::move(opened).value();
    file_.record(writer_->handle());
    wal_pages_ = 0;
    writer_cache_set_ = false;
    last_write_header_.reset();
    sqlite3_wal_hook(writer_->handle(), recordWalPages, &wal_hook_);
  }
  if (!writer_cache_set_) {
    // It reads the schema: a file that fails that fails the batch's own
    // statements just the same, with their texts. Tried again next batch.
    writer_cache_set_ = sqlite3_exec(writer_->handle(), kWriterCacheSql.c_str(), nullptr, nullptr,
                                     nullptr) == SQLITE_OK;
  }
  return writer_.get();
}

void NoteStore::closeWriter() {
  if (writer_ == nullptr) return;
  writer_.reset();
  writer_state_ = 0;
  // Its page cache goes back to the system.
  (void)malloc_trim(0);
}

void NoteStore::runBatch(std::span<NoteWrite* const> batch) {
  std::vector<NoteWrite*> pending(batch.begin(), batch.end());
  base::Result<StoreConnection*> opened = writer();
  if (!opened.ok()) {
    finishAll(pending, opened.status());
    return;
  }
  writer_state_ = 2;
  // However the batch ends (an exception included), a connection left
  // inside a transaction must not run the next batch: closing it rolls back.
  struct LeaveNoTransaction {
    NoteStore& store;
    ~LeaveNoTransaction() {
      if (inTransaction(*store.writer_)) {
        store.closeWriter();
      } else {
        store.writer_state_ = 1;
      }
    }
  } leave_no_transaction{*this};
  StoreConnection& connection = *opened.value();
  const TransactionHooks hooks{cache_, wal_hook_, last_write_header_,
                               [this](StoreConnection& c) { return writesArePerUser(c); }};
  bool all_finished = false;
  while (!all_finished) all_finished = runTransaction(connection, file_, pending, hooks);
}

bool NoteStore::writesArePerUser(StoreConnection& connection) {
  const char* type = nullptr;
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(connection.handle(), "main", "notes", "user", &type, &collation,
                                    nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  if (!keepsTextAsIs(type != nullptr ? type : "") || collation == nullptr ||
      std::string_view(collation) != "BINARY") {
    return false;
  }
  std::int64_t hooks = -1;
  base::Status counted = connection.run(Sql::kTableHooks, {}, [&](sqlite3_stmt* row) {
    hooks = sqlite3_column_int64(row, 0);
    return base::Status::success();
  });
  return counted.ok() && hooks == 0;
}

void NoteStore::afterBatch(bool /*writes_waiting*/) {
  // Snapshots from before the commit would hold back the checkpoint and
  // the WAL's restart at the next write (connection_pool.h).
  pool_.walChanged();
  if (writer_ == nullptr) return;
  // A WAL started again is short again.
  if (wal_pages_ < checkpoint_asked_at_) checkpoint_asked_at_ = 0;
  if (wal_pages_ < kCheckpointPagesBusy) {
    // No reader held it back, or it let go.
    restart_at_pages_ = 0;
    restart_failures_ = 0;
  } else if (restart_at_pages_ == 0 || wal_pages_ >= restart_at_pages_ ||
             std::chrono::steady_clock::now() >= restart_at_) {
    restartCheckpoint();
    return;
  }
  askCheckpoint(false);
}

void NoteStore::afterPause() {
  if (writer_ != nullptr) askCheckpoint(true);
}

void NoteStore::askCheckpoint(bool paused) {
  if (wal_pages_ < kCheckpointPages) return;
  // After a pause the whole WAL can be copied, and the next write starts it
  // again.
  if (!paused && wal_pages_ < checkpoint_asked_at_ + kCheckpointPages) return;
  checkpoint_asked_at_ = wal_pages_;
  checkpointer_.request();
}

void NoteStore::restartCheckpoint() {
  // Not into a file copied over the open one: the next batch fails instead.
  if (!file_.check(writer_->handle()).ok()) return;
  bound_checkpoints_.fetch_add(1);
  // Ends the snapshots from before the commit too.
  pool_.checkpointBegins();
  writer_state_ = 2;
  // Its busy failure is let go, as SQLite lets go of its own automatic
  // checkpoint's: the WAL keeps every committed write until a later
  // checkpoint succeeds.
  sqlite3* handle = writer_->handle();
  (void)sqlite3_busy_timeout(handle, kRestartWaitMs);
  int wal_frames = -1;
  int copied = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_RESTART, &wal_frames, &copied);
  (void)sqlite3_busy_timeout(handle, StoreConnection::kBusyTimeoutMs);
  pool_.checkpointEnds();
  writer_state_ = 1;
  if (rc == SQLITE_OK) {
    restart_at_pages_ = 0;
    restart_failures_ = 0;
    checkpoint_asked_at_ = 0;
    return;
  }
  // The checkpointer's run held the checkpoint's lock (nothing was looked
  // at): the next batch tries again. Otherwise a reader kept it from
  // finishing: back off, once it is no reader of our own.
  if (wal_frames < 0 || ++restart_failures_ <= kRestartTriesAtOnce) return;
  const int step =
      std::min(kRestartBackoffPages,
               kCheckpointPages << std::min(restart_failures_ - kRestartTriesAtOnce - 1, 8));
  restart_at_pages_ = wal_pages_ + step;
  restart_at_ = std::chrono::steady_clock::now() + kRestartBackoff;
}

void NoteStore::checkpointBeside() {
  base::Result<ConnectionPool::Loan> taken = takeConnection();
  if (!taken.ok()) return;
  ConnectionPool::Loan& loan = taken.value();
  StoreConnection& connection = *loan.get();
  // A checkpoint needs the connection outside any transaction. On one that
  // has read nothing yet it does nothing: SQLite opens the WAL at the first
  // read, once it has seen in the file's header that it is in WAL mode.
  if (!connection.endSnapshot().ok()) {
    loan.discard();
    return;
  }
  if (sqlite3_exec(connection.handle(), kFirstRead, nullptr, nullptr, nullptr) != SQLITE_OK) return;
  // Not into a file copied over the open one: the next batch fails instead.
  if (!file_.check(connection.handle()).ok()) return;
  // Its failure (busy: the committer's own checkpoint runs; an I/O error)
  // is let go, as SQLite lets go of its own: the WAL keeps every committed
  // write until a later checkpoint copies it.
  (void)sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
}

base::Result<NoteStore*> createStore(std::string_view driver, std::string_view source,
                                     std::size_t max_connections) {
  if (driver != "sqlite") {
    return base::Result<NoteStore*>::failure("unknown database driver " + quotedName(driver));
  }
  // Pooled connections pass from one request thread to the next, which
  // needs the library's mutexes.
  if (sqlite3_threadsafe() == 0) {
    return base::Result<NoteStore*>::failure("sqlite: the library is built without thread safety");
  }
  // Lives for the process: exit skips clean-up and detached threads may
  // still use it.
  return new NoteStore(std::string(source), max_connections);
}

}  // namespace notesd::notes
