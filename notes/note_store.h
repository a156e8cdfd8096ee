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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notes/connection_pool.h"
#include "notes/file_identity.h"
#include "notes/store_connection.h"
#include "notes/store_status.h"
#include "notes/write_queue.h"

namespace notesd::notes {

// One listed note: its id and its data, both byte strings as stored.
struct NotePair {
  std::string id;
  std::string data;

  friend bool operator==(const NotePair&, const NotePair&) = default;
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
  // The committer checkpoints the WAL itself, between batches, never inside
  // a COMMIT (SQLite's automatic checkpoint would run there and hold up
  // every write of the batch): once the WAL holds kCheckpointPages pages
  // and no write has come for kCheckpointPause since the last batch, or
  // once it holds kCheckpointPagesBusy pages, right after a batch (while
  // the completer gives its writers their outcome) whatever is waiting, so
  // that the WAL stays bounded under a load that never pauses. An empty
  // queue right after a batch is no pause: under steady writes it is
  // common (the writers are still hearing of the last batch), and there
  // over half the checkpoints ran at 1,000 pages, each writing nearly as
  // many pages as one at 8,000. Only while reads go on (a reading
  // connection is open) does an empty queue after a batch start the
  // checkpoint at kCheckpointPages, as a pause does: readers read a page
  // the WAL holds by a read call, one only in the file where it lies in
  // the mapping, and under 9 listings to 1 write a WAL of up to 8,000
  // pages cost them 4-5 % of their rate. A checkpoint copies the WAL
  // into the file and syncs both; the next commit then writes the WAL from
  // its start again. It writes each page the WAL holds once, however many
  // commits wrote it, and under steady writes most commits write the same
  // pages again (each user's last leaf of the index on user, the table's
  // last leaf, the pages above them): at 4,000 pages a checkpoint wrote
  // about 1,000 pages of 20,000 rows, and its sync of them was a fifth of
  // the committer's time; at 8,000, half as many checkpoints write barely
  // more each. No larger: the writes wait for the whole checkpoint (about
  // 10 ms here, 30 ms on 1,000,000 rows), and at 16,000 that wait set the
  // slowest replies.
  static constexpr int kCheckpointPages = 1000;
  static constexpr std::chrono::microseconds kCheckpointPause{2000};
  static constexpr int kCheckpointPagesBusy = 8000;
  // The WAL starts again from its beginning at the first write after a
  // checkpoint has copied all of it, unless a reader is still reading what
  // the WAL held before: then the writes go on at its end. Readers that
  // never pause (or one the system has switched out in the middle of a
  // listing) can keep that up, and the WAL grows past its bound. Once it
  // holds kCheckpointPagesHard pages, the checkpoint is a RESTART one: it
  // also waits, up to kRestartWaitMs, for those readers to finish, so that
  // the next write starts the WAL again. A reader that holds on longer
  // costs the writes no more than that wait; the next batch tries again.
  static constexpr int kCheckpointPagesHard = kCheckpointPagesBusy + 500;
  static constexpr int kRestartWaitMs = 20;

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
  Result<std::vector<NotePair>> getNotes(std::string_view user, std::int64_t limit);

  // The same listing, each row handed to `on_row(id, data)` as it is read,
  // the texts viewed in SQLite's own buffers (valid during the call only).
  // One statement, one snapshot; the connection goes back to the set as
  // soon as the last row has been handed over, so `on_row` should not wait
  // for anything. An exception from `on_row` ends the listing and goes on
  // to the caller.
  using RowSink = std::function<void(std::string_view id, std::string_view data)>;
  Status listNotes(std::string_view user, std::int64_t limit, const RowSink& on_row);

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
  Status newNote(std::string_view user, std::string_view data, std::string_view id);

  // Deletes the user's notes with this id; deleting none is success. Fails
  // on any SQLite error.
  Status removeNote(std::string_view user, std::string_view id);

  // Deletes the user's notes with this id and stores (id, user, data), as
  // one write: a reader sees the old note or the new one, and a failure
  // leaves the old note in place.
  Status replaceNote(std::string_view user, std::string_view data, std::string_view id);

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

 private:
  Result<ConnectionPool::Loan> takeConnection();
  // The committer's connection, opened if need be. Committer thread only.
  Result<StoreConnection*> writer();
  void closeWriter();
  void runBatch(std::span<NoteWrite* const> batch);
  // The checkpoints due after a batch and after a pause, and the
  // checkpoint itself. Committer thread only, between batches.
  void afterBatch(bool writes_waiting);
  void afterPause();
  void checkpoint();
  void queueWrite(NoteWrite::Kind kind, std::string_view user, std::string_view data,
                  std::string_view id, WriteDone done);

  const std::string location_;
  // The file the first connection opened; every write transaction checks
  // that the location still names it.
  FileIdentity file_;
  // The connections that serve reads.
  ConnectionPool pool_;

  // The committer's own connection (no wal_autocheckpoint: it checkpoints
  // between batches), used on the committer thread only; opened at the
  // first batch, closed after ConnectionPool::kIdleClose without a write.
  std::unique_ptr<StoreConnection> writer_;
  // Pages in the WAL after the writer's last commit (SQLite's WAL hook).
  int wal_pages_ = 0;
  // Whether the cache size is set on writer_ (it needs the schema read).
  bool writer_cache_set_ = false;
  // What the other threads may read of the writer: 0 closed, 1 idle, 2 in
  // a batch.
  std::atomic<int> writer_state_{0};

  // Every write goes through here: the store's own writers take turns in
  // batches instead of racing for SQLite's write lock, where the busy
  // handler's growing sleeps would starve some of them past the busy
  // timeout. Only writers from outside the process still compete for it.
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
Result<NoteStore*> createStore(std::string_view driver, std::string_view source,
                               std::size_t max_connections = NoteStore::kDefaultMaxConnections);

}  // namespace notesd::notes
