#include "notes/note_store.h"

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
#include "notes/committer.h"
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

}  // namespace

NoteStore::NoteStore(std::string location, std::size_t max_connections)
    : location_(std::move(location)),
      file_(location_),
      cache_(std::make_unique<ListingCache>()),
      // One of the set is the committer's own.
      pool_(std::max<std::size_t>(2, max_connections) - 1, ConnectionPool::kIdleClose,
            [] { return connectionsUnderTheLimit() - 1; }),
      committer_(std::make_unique<Committer>(location_, file_, *cache_, pool_,
                                             [this] { return takeConnection(); })),
      writes_([this](std::span<NoteWrite* const> batch) { committer_->runBatch(batch); },
              {.after_batch = [this](bool) { committer_->afterBatch(); },
               .on_idle = [this] { committer_->close(); },
               .idle_after = ConnectionPool::kIdleClose,
               .on_pause = [this] { committer_->afterPause(); },
               .pause_after = Committer::kCheckpointPause}) {
  static_assert(kCheckpointPagesBusy == Committer::kCheckpointPagesBusy);
  static_assert(kRestartBackoffPages == Committer::kRestartBackoffPages);
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which request threads then queue on. Nothing reads them.
  // The setting only takes before the library's first use; later it is
  // refused and changes nothing.
  static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatus_off;
  // The connection the cache reads the WAL index through stays open while
  // listings are served from memory: its close would empty the cache.
  pool_.setKeepOpen([this](const StoreConnection& connection) {
    return cache_->keepsOpen(&connection, ConnectionPool::kIdleClose);
  });
}

NoteStore::~NoteStore() = default;

std::size_t NoteStore::idleConnections() const {
  return pool_.idleConnections() + (committer_->state() == Committer::State::kIdle ? 1 : 0);
}

std::size_t NoteStore::openConnections() const {
  return pool_.openConnections() + (committer_->state() != Committer::State::kClosed ? 1 : 0);
}

std::uint64_t NoteStore::boundCheckpoints() const { return committer_->boundCheckpoints(); }

std::uint64_t NoteStore::besideCheckpoints() const { return committer_->besideCheckpoints(); }

std::optional<ListingHit> NoteStore::cachedListing(std::string_view user, std::int64_t limit) {
  return cache_->find(user, limit);
}

ListingFill NoteStore::startFill() const { return cache_->startFill(); }

ListingCounts NoteStore::cacheCounts() const { return cache_->counts(); }

base::Result<ConnectionPool::Loan> NoteStore::takeConnection() {
  ConnectionPool::Loan loan = pool_.take();
  if (loan.get() != nullptr) return loan;
  // None idle: open one now, outside the pool's lock.
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(location_);
  if (!opened.ok()) return base::Result<ConnectionPool::Loan>::failure(opened.status());
  file_.record(opened.value()->handle());
  opened.value()->setBeforeClose(
      [this](const StoreConnection& closing) { cache_->forget(&closing); });
  loan.fill(std::move(opened).value());
  return loan;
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
  // (it matched the bound user).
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
    cache_->fill(user, limit, std::move(*fill), read_in, &connection, connection.walRegion());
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
  // Lives for the process: exit skips its clean-up.
  return new NoteStore(std::string(source), max_connections);
}

}  // namespace notesd::notes
