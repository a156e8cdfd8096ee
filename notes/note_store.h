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
#include "notes/connection_pool.h"
#include "notes/file_identity.h"
#include "notes/listing_text.h"
#include "notes/write_queue.h"

namespace notesd::notes {

class Committer;
class ListingCache;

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

  // The WAL's bound and the longest a reader may make it grow past it
  // before the committer tries again (committer.h): the spill's reserve
  // beside the database counts both.
  static constexpr int kCheckpointPagesBusy = 8000;
  static constexpr int kRestartBackoffPages = 8000;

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

  // The user's notes, at most `limit` of them in the order SQLite delivers
  // the rows (a negative limit lists them all), each row handed to
  // `on_row(id, data)` as it is read, the texts viewed in SQLite's own buffers (valid during the
  // call only). One statement, one snapshot; the connection goes back to the set as soon as the
  // last row has been handed over, so `on_row` should not wait for anything. An exception from
  // `on_row` ends the listing and goes on to the caller. Fails on any SQLite error, on NULL in a
  // listed row and on rows of other than three columns.
  using RowSink = std::function<void(std::string_view id, std::string_view data)>;
  base::Status listNotes(std::string_view user, std::int64_t limit, const RowSink& on_row);

  // The listing cache in front of the listing (listing_cache.h): the text
  // a caller made of an earlier listing of the user with `fill`, for at
  // most `limit` rows, when nothing it shows can have changed since; none
  // otherwise (then list with a fill).
  std::optional<ListingHit> cachedListing(std::string_view user, std::int64_t limit);
  // A fill for the next listing: the caller writes the listing's text into
  // it, a head first, then each row handed to `on_row` (ListingFill says
  // how); once the listing has succeeded the store keeps it.
  ListingFill startFill() const;
  base::Status listNotes(std::string_view user, std::int64_t limit, const RowSink& on_row,
                         ListingFill& fill);
  // For tests and the load suite: what the cache has served and holds.
  ListingCounts cacheCounts() const;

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
  std::uint64_t boundCheckpoints() const;
  std::uint64_t besideCheckpoints() const;

 private:
  base::Result<ConnectionPool::Loan> takeConnection();
  base::Status list(std::string_view user, std::int64_t limit, const RowSink& on_row,
                    ListingFill* fill);
  void queueWrite(NoteWrite::Kind kind, std::string_view user, std::string_view data,
                  std::string_view id, WriteDone done);

  const std::string location_;
  // The file the first connection opened; every write transaction checks
  // that the location still names it.
  FileIdentity file_;
  // Before the connections: each tells it when it closes.
  std::unique_ptr<ListingCache> cache_;
  // The connections that serve reads.
  ConnectionPool pool_;
  // The committer's connection and checkpoints; before writes_, which runs
  // the writes still queued when the store ends.
  std::unique_ptr<Committer> committer_;
  // Every write goes through here: the store's own writes take turns in
  // batches instead of racing for SQLite's write lock (only writers from
  // other processes still compete for it).
  WriteQueue writes_;
};

// Creates the process-wide store for a driver name and data source
// ("sqlite", "./db/notes.db"); opens nothing. Fails when the driver is not
// "sqlite" or SQLite is built without thread safety. The store lives for the
// process: it is never deleted (exit skips its clean-up).
base::Result<NoteStore*> createStore(
    std::string_view driver, std::string_view source,
    std::size_t max_connections = NoteStore::kDefaultMaxConnections);

}  // namespace notesd::notes
