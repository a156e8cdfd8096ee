// The note store: every note is one row (id, user, data) of the table
// `notes` in an SQLite file. A NoteStore holds the file's location, a fixed
// set of at most `max_connections` connections opened when first needed
// (connection_pool.h says when idle ones close), each keeping its compiled
// statements, and the queue through which writes commit in batches on a
// committer thread of their own (write_queue.h). It hands back its results
// by value (owned by the caller) and reports every failure as a value whose
// text the caller ends the process with. It never exits by itself.
// Thread-safe: one NoteStore serves all request threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "notes/checkpointer.h"
#include "notes/connection_pool.h"
#include "notes/file_identity.h"
#include "notes/file_layer.h"
#include "notes/listing_cache.h"
#include "notes/store_connection.h"
#include "notes/write_queue.h"

namespace notesd::notes {

// One listed note: its id and its data, both byte strings as stored.
struct NotePair {
  std::string id;
  std::string data;

  friend bool operator==(const NotePair&, const NotePair&) = default;
};

// What SQLite's WAL hook tells of the committer's commits.
struct WalHookCount {
  int pages = 0;  // frames in the WAL after the last commit
  std::uint64_t commits = 0;
};

class NoteStore {
 public:
  // Connections open at once when the caller names no number.
  static constexpr std::size_t kDefaultMaxConnections = 8;
  // However many the caller names, no more than one connection for each
  // kDescriptorsPerConnection descriptors of the process's limit are open
  // at once (read at each open: the limit may be lowered while it runs),
  // and no fewer than kMinConnections may be.
  static constexpr std::size_t kDescriptorsPerConnection = 16;
  static constexpr std::size_t kMinConnections = 4;

  // The committer's own connection keeps up to this much of the file in its
  // page cache (SQLite's default is 2,000 KiB). Only its own commits change
  // the file, so what it has read stays valid from one batch to the next,
  // and a write to a user with many notes finds the pages it needs there
  // instead of reading them again. No larger: a commit after a page split
  // (SQLite moves a page through a spare page number past the file's end)
  // walks every page in the cache to drop those past the end, and at
  // 16 MiB that walk was a seventh of the committer's time. It is the
  // store's largest memory cost under writes, and goes when the connection
  // closes after a quiet while.
  static constexpr int kWriterCacheKiB = 4 * 1024;
  // Checkpoints copy the WAL back into the file beside the writes, never
  // inside a COMMIT (SQLite's automatic checkpoint would run there and hold
  // up every write of the batch) and never between two batches but at the
  // WAL's bound: the checkpointer (checkpointer.h), on a thread of its
  // own, runs a PASSIVE checkpoint each time the WAL has
  // grown by kCheckpointPages since the last one was asked for (on a
  // connection it borrows from the set for the run), and once
  // no write has come for kCheckpointPause after a batch. A checkpoint
  // writes each page the WAL holds once, however many commits wrote it,
  // and syncs the file; the writes go on meanwhile.
  static constexpr int kCheckpointPages = 1000;
  static constexpr std::chrono::microseconds kCheckpointPause{2000};
  // The WAL starts again from its beginning at the first write after a
  // checkpoint has copied all of it, unless a reader still reads what it
  // held before. Under writes that never pause, a checkpoint beside them
  // never copies all of it: each commit adds to it meanwhile. Once it holds
  // kCheckpointPagesBusy pages, the committer itself finishes the copy
  // between two batches (what is left since the checkpointer's last run),
  // as a RESTART checkpoint, which also waits up to kRestartWaitMs for
  // readers of the old WAL to finish, so that the next write starts it
  // again: the only checkpoint a batch ever waits for.
  static constexpr int kCheckpointPagesBusy = 8000;
  static constexpr int kRestartWaitMs = 20;
  // A reader that keeps an old snapshot (an sqlite3 shell inside a
  // transaction) keeps that RESTART from finishing, and the WAL must grow
  // until it lets go (SQLite's rule). A reader of the store's own ends
  // its listing within the wait, so the first kRestartTriesAtOnce failures
  // are tried again after the next batch; after those the committer tries
  // again only once the WAL has grown by kCheckpointPages more, then
  // twice as much each time up to kRestartBackoffPages, or once
  // kRestartBackoff has passed. Meanwhile only the checkpointer copies
  // what it can: the writes lose at most one wait of kRestartWaitMs in
  // each such stretch.
  static constexpr int kRestartTriesAtOnce = 2;
  static constexpr int kRestartBackoffPages = 8000;
  static constexpr std::chrono::milliseconds kRestartBackoff{1000};

  // Remembers the location (a file name, or a "file:" URI) and opens
  // nothing: a missing directory, file or table shows at the first call.
  // Never more than `max_connections` (at least 2: the committer keeps one
  // of them for itself, the others serve reads) are open at once; a read
  // that finds none free waits for one.
  explicit NoteStore(std::string location, std::size_t max_connections = kDefaultMaxConnections);
  // Runs the writes still queued, then closes the idle connections. No
  // other call may be in progress.
  ~NoteStore();
  NoteStore(const NoteStore&) = delete;
  NoteStore& operator=(const NoteStore&) = delete;

  // The user's notes (id, data), at most `limit` of them in the order
  // SQLite delivers the rows; a negative limit lists them all. Fails on any
  // SQLite error, on NULL in a listed row and on rows of other than three
  // columns.
  base::Result<std::vector<NotePair>> getNotes(std::string_view user, std::int64_t limit);

  // The same listing, each row handed to `on_row(id, data)` as it is read,
  // the texts viewed in SQLite's own buffers (valid during the call only).
  // One statement, one snapshot; the connection goes back to the set as
  // soon as the last row has been handed over, so `on_row` should not wait
  // for anything. An exception from `on_row` ends the listing and goes on
  // to the caller.
  using RowSink = std::function<void(std::string_view id, std::string_view data)>;
  base::Status listNotes(std::string_view user, std::int64_t limit, const RowSink& on_row);

  // The listing cache in front of the listing (listing_cache.h): the text
  // a caller made of an earlier listing of the user with `fill`, for at
  // most `limit` rows, when nothing it shows can have changed since; none
  // otherwise (then list with a fill).
  std::optional<ListingCache::Hit> cachedListing(std::string_view user, std::int64_t limit) {
    return cache_.find(user, limit);
  }
  // A fill for the next listing: the caller writes the listing's text into
  // it, a head first, then each row handed to `on_row` (ListingFill says
  // how); once the listing has succeeded the store keeps it.
  ListingFill startFill() const { return cache_.startFill(); }
  base::Status listNotes(std::string_view user, std::int64_t limit, const RowSink& on_row,
                         ListingFill& fill);
  // For tests and the load suite: what the cache has served and holds.
  ListingCache::Counts cacheCounts() const { return cache_.counts(); }

  // The three writes queue and commit in batches: each runs in one
  // transaction with the writes queued beside it (a replace in a savepoint
  // of its own: it is two statements), and returns once that transaction
  // is committed (durable as the file's `synchronous` setting makes it, and
  // visible to the next read). A write
  // that fails is undone alone and fails only its caller; a failed commit
  // fails every write of the batch. Nothing succeeds that was not committed.
  // Once the location no longer names the file the store first opened
  // (removed, or replaced by another), every write fails with "database
  // file <location> was removed or replaced".

  // Stores the row (id, user, data). Fails on any SQLite error, a
  // constraint of the table included.
  base::Status newNote(std::string_view user, std::string_view data, std::string_view id);

  // Deletes the user's notes with this id; deleting none is success. Fails
  // on any SQLite error.
  base::Status removeNote(std::string_view user, std::string_view id);

  // Deletes the user's notes with this id and stores (id, user, data), as
  // one write: a reader sees the old note or the new one, and a failure
  // leaves the old note in place.
  base::Status replaceNote(std::string_view user, std::string_view data, std::string_view id);

  // The same three writes without waiting: each returns at once, and `done`
  // receives the outcome on the store's completer thread once the batch that
  // ran the write is over (the texts are copied first). `done` must be
  // short: the completions of later batches wait for it.
  using WriteDone = WriteQueue::Completion;
  void newNote(std::string_view user, std::string_view data, std::string_view id, WriteDone done);
  void removeNote(std::string_view user, std::string_view id, WriteDone done);
  void replaceNote(std::string_view user, std::string_view data, std::string_view id,
                   WriteDone done);

  // The most descriptors the store may hold at once. Each connection holds
  // the file and its WAL, and all share the WAL index. A connection closed
  // while another holds a lock on the file leaves its descriptor of the
  // file open until the lock goes (SQLite may not close it sooner without
  // dropping the other's lock) and the next open takes it over, so open and
  // kept ones together are never more than the set. One more per connection
  // for a statement journal that spills to a temporary file, and one for
  // the file's mapping, which all share and which keeps its descriptor
  // while any is open (mapped_reads.h), and the committer's watch on the
  // file (file_check.h).
  // Read at each call: it follows the descriptor limit.
  std::size_t maxDescriptors() const;

  // For tests and diagnostics: connections now open and not in use (the
  // committer's own included while no batch runs), all connections now open
  // (idle or in use), and writes now queued or being committed.
  std::size_t idleConnections() const;
  std::size_t openConnections() const;
  std::size_t queuedWrites() const;
  // For tests and diagnostics: the committer's own checkpoints tried so far
  // (at the WAL's bound), and the checkpointer's runs.
  std::uint64_t boundCheckpoints() const { return bound_checkpoints_.load(); }
  std::uint64_t besideCheckpoints() const { return checkpointer_.runs(); }

 private:
  base::Result<ConnectionPool::Loan> takeConnection();
  base::Status list(std::string_view user, std::int64_t limit, const RowSink& on_row,
                    ListingFill* fill);
  // Whether each write changes exactly the listing of its own user, as the
  // cache drops it: no trigger on the table and `user` compared byte for
  // byte as text. Committer thread, inside a transaction.
  bool writesArePerUser(StoreConnection& connection);
  // The committer's connection, opened if need be. Committer thread only.
  base::Result<StoreConnection*> writer();
  void closeWriter();
  void runBatch(std::span<NoteWrite* const> batch);
  // The checkpoints due after a batch and after a pause, and the
  // checkpoint itself. Committer thread only, between batches.
  void afterBatch(bool writes_waiting);
  void afterPause();
  // Asks the checkpointer for a run when the WAL has grown enough.
  void askCheckpoint(bool paused);
  // The committer's own RESTART checkpoint at the WAL's bound.
  void restartCheckpoint();
  // The checkpointer's run: PASSIVE, on a connection of the set.
  void checkpointBeside();
  void queueWrite(NoteWrite::Kind kind, std::string_view user, std::string_view data,
                  std::string_view id, WriteDone done);

  const std::string location_;
  // The file the first connection opened; every write transaction checks
  // that the location still names it.
  FileIdentity file_;
  // Before the connections: each tells it when it closes.
  ListingCache cache_;
  // The connections that serve reads.
  ConnectionPool pool_;

  // The committer's own connection (no wal_autocheckpoint: it checkpoints
  // between batches), used on the committer thread only; opened at the
  // first batch, closed after ConnectionPool::kIdleClose without a write.
  std::unique_ptr<StoreConnection> writer_;
  // Pages in the WAL after the writer's last commit (SQLite's WAL hook),
  // and its commits so far.
  WalHookCount wal_hook_;
  int& wal_pages_ = wal_hook_.pages;
  // The header after the writer's last transaction: one that differs at
  // the next is another process's change, which may have changed the table
  // too.
  std::optional<WalIndexHeader> last_write_header_;
  std::atomic<std::uint64_t> bound_checkpoints_{0};
  // The WAL's size when the checkpointer was last asked for a run.
  int checkpoint_asked_at_ = 0;
  // After a RESTART that a reader kept from finishing: the next is tried
  // at this size of the WAL, or from this time on.
  int restart_at_pages_ = 0;
  int restart_failures_ = 0;
  std::chrono::steady_clock::time_point restart_at_{};
  // Whether the cache size is set on writer_ (it needs the schema read).
  bool writer_cache_set_ = false;
  // What the other threads may read of the writer: 0 closed, 1 idle, 2 in
  // a batch.
  std::atomic<int> writer_state_{0};

  // Every write goes through here: the store's own writers take turns in
  // batches instead of racing for SQLite's write lock, where the busy
  // handler's growing sleeps would starve some of them past the busy
  // timeout. Only writers from outside the process still compete for it.
  // Copies the WAL back beside the writes. Before writes_: the committer
  // asks it for runs until it ends.
  Checkpointer checkpointer_{[this] { checkpointBeside(); }};

  WriteQueue writes_{[this](std::span<NoteWrite* const> batch) { runBatch(batch); },
                     {.after_batch = [this](bool writes_waiting) { afterBatch(writes_waiting); },
                      .on_idle = [this] { closeWriter(); },
                      .idle_after = ConnectionPool::kIdleClose,
                      .on_pause = [this] { afterPause(); },
                      .pause_after = kCheckpointPause}};
};

// Creates the process-wide store for a driver name and data source
// ("sqlite", "./db/notes.db"); opens nothing. Fails when the driver is not
// "sqlite" or SQLite is built without thread safety. The store lives for the
// process: it is never deleted.
base::Result<NoteStore*> createStore(
    std::string_view driver, std::string_view source,
    std::size_t max_connections = NoteStore::kDefaultMaxConnections);

}  // namespace notesd::notes
