#include "notes/committer.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "notes/connection_pool.h"
#include "notes/file_identity.h"
#include "notes/file_layer.h"
#include "notes/listing_cache.h"
#include "notes/store_connection.h"
#include "notes/write_queue.h"

namespace notesd::notes {
namespace {

// The page cache of the committer's connection, in KiB (a negative
// cache_size counts KiB).
const std::string kCacheSizeSql = "PRAGMA cache_size = -" + std::to_string(Committer::kCacheKiB);

// Reads the file's header and the schema, and nothing of the table.
constexpr const char* kFirstRead = "PRAGMA schema_version";

// How often the committer's own checkpoint looks again for readers of the
// old WAL, until Committer::kReaderWait has passed: the store's own finish
// their listings in microseconds, where SQLite's busy handler would sleep a
// millisecond at the first try.
constexpr std::chrono::microseconds kReaderPoll{20};

int waitBriefly(void* until, int /*tries*/) {
  if (std::chrono::steady_clock::now() >=
      *static_cast<std::chrono::steady_clock::time_point*>(until)) {
    return 0;
  }
  std::this_thread::sleep_for(kReaderPoll);
  return 1;
}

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

Committer::Committer(std::string location, FileIdentity& file, ListingCache& cache,
                     ConnectionPool& pool, Borrow borrow)
    : location_(std::move(location)),
      file_(file),
      cache_(cache),
      pool_(pool),
      borrow_(std::move(borrow)) {}

Committer::~Committer() = default;

base::Result<StoreConnection*> Committer::open() {
  if (connection_ == nullptr) {
    base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(location_);
    if (!opened.ok()) return base::Result<StoreConnection*>::failure(opened.status());
    connection_ = std::move(opened).value();
    file_.record(connection_->handle());
    wal_pages_ = 0;
    cache_size_set_ = false;
    last_header_.reset();
    sqlite3_wal_hook(connection_->handle(), recordWalPages, &wal_hook_);
  }
  if (!cache_size_set_) {
    // It reads the schema: a file that fails that fails the batch's own
    // statements just the same, with their texts. Tried again next batch.
    cache_size_set_ = sqlite3_exec(connection_->handle(), kCacheSizeSql.c_str(), nullptr, nullptr,
                                   nullptr) == SQLITE_OK;
  }
  return connection_.get();
}

void Committer::close() {
  if (connection_ == nullptr) return;
  connection_.reset();
  state_ = State::kClosed;
  // Its page cache goes back to the system.
  (void)malloc_trim(0);
}

void Committer::runBatch(std::span<NoteWrite* const> batch) {
  std::vector<NoteWrite*> pending(batch.begin(), batch.end());
  base::Result<StoreConnection*> opened = open();
  if (!opened.ok()) {
    finishAll(pending, opened.status());
    return;
  }
  state_ = State::kWorking;
  // However the batch ends (an exception included), a connection left
  // inside a transaction must not run the next batch: closing it rolls back.
  struct LeaveNoTransaction {
    Committer& committer;
    ~LeaveNoTransaction() {
      if (inTransaction(*committer.connection_)) {
        committer.close();
      } else {
        committer.state_ = State::kIdle;
      }
    }
  } leave_no_transaction{*this};
  StoreConnection& on = *opened.value();
  const TransactionHooks hooks{cache_, wal_hook_, last_header_,
                               [this](StoreConnection& c) { return writesArePerUser(c); }};
  bool all_finished = false;
  while (!all_finished) all_finished = runTransaction(on, file_, pending, hooks);
}

bool Committer::writesArePerUser(StoreConnection& connection) {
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

void Committer::afterBatch() {
  // Snapshots from before the commit would hold back the checkpoint and
  // the WAL's restart at the next write (connection_pool.h).
  pool_.walChanged();
  if (connection_ == nullptr) return;
  // A WAL started again is short again.
  if (wal_pages_ < checkpoint_asked_at_) checkpoint_asked_at_ = 0;
  if (wal_pages_ < kCatchUpFrom) {
    // No reader held it back, or it let go.
    restart_at_pages_ = 0;
    restart_failures_ = 0;
    askCheckpoint(false);
    return;
  }
  if (restart_at_pages_ != 0 && wal_pages_ < restart_at_pages_ &&
      std::chrono::steady_clock::now() < restart_at_) {
    // A reader holds the old WAL: the checkpointer copies what it can, at
    // its usual pace.
    askCheckpoint(false);
    return;
  }
  if (restart_at_pages_ != 0 || wal_pages_ >= kCheckpointPagesBusy ||
      leftToCopy() <= kCatchUpLeft) {
    restartCheckpoint();
    return;
  }
  // Asked more often from here: each run copies what came since the last,
  // so what is left for the committer shrinks to a few hundred pages.
  if (wal_pages_ < checkpoint_asked_at_ + kCatchUpLeft) return;
  checkpoint_asked_at_ = wal_pages_;
  checkpointer_.request();
}

int Committer::leftToCopy() const {
  const std::optional<std::uint32_t> copied = connection_->walCopied();
  if (!copied) return wal_pages_;
  return std::max(0, wal_pages_ - static_cast<int>(*copied));
}

void Committer::afterPause() {
  if (connection_ != nullptr) askCheckpoint(true);
}

void Committer::askCheckpoint(bool paused) {
  if (wal_pages_ < kCheckpointPages) return;
  // After a pause the whole WAL can be copied, and the next write starts it
  // again.
  if (!paused && wal_pages_ < checkpoint_asked_at_ + kCheckpointPages) return;
  checkpoint_asked_at_ = wal_pages_;
  checkpointer_.request();
}

void Committer::restartCheckpoint() {
  // Not into a file copied over the open one: the next batch fails instead.
  if (!file_.check(connection_->handle()).ok()) return;
  bound_checkpoints_.fetch_add(1);
  // Ends the snapshots from before the commit too.
  pool_.checkpointBegins();
  state_ = State::kWorking;
  // Its busy failure is let go, as SQLite lets go of its own automatic
  // checkpoint's: the WAL keeps every committed write until a later
  // checkpoint succeeds.
  sqlite3* handle = connection_->handle();
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kReaderWait;
  (void)sqlite3_busy_handler(handle, waitBriefly, &until);
  // First the copy, without the write lock (a writer of another process
  // may commit meanwhile: the outside writer's gap), then the RESTART,
  // which finds little or nothing left to copy and waits for the readers.
  (void)sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  int wal_frames = -1;
  int copied = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_RESTART, &wal_frames, &copied);
  (void)sqlite3_busy_timeout(handle, StoreConnection::kBusyTimeoutMs);
  pool_.checkpointEnds();
  state_ = State::kIdle;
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

void Committer::checkpointBeside() {
  base::Result<ConnectionPool::Loan> taken = borrow_();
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
  // The file is synced by SQLite once a copy reaches the WAL's end (the
  // committer's, at the bound), not after each run here: a sync after every
  // run beside the writes halved /new's p99 on this disk but cost a fifth
  // of its rate and more syncs per write (bench/README.md).
  (void)sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
}

}  // namespace notesd::notes
