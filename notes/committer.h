// Committer: the note store's side of the write queue (write_queue.h). It
// owns the connection the batches commit on, runs each batch in one
// transaction (a failed write undone alone), brackets each transaction for
// the listing cache, and decides when the WAL is copied back into the file:
// beside the writes by the checkpointer (checkpointer.h), and by itself
// between two batches only at the WAL's bound.
//
// Ownership: owns its connection and the checkpointer; the store's file
// identity, listing cache and connection set are the store's, and outlive
// it. Thread-safety: runBatch, afterBatch, afterPause and close run on the
// write queue's committer thread only; state() and the counts may be read
// from any thread; the checkpointer's runs come from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/status.h"
#include "notes/checkpointer.h"
#include "notes/connection_pool.h"
#include "notes/file_layer.h"
#include "notes/write_queue.h"

namespace notesd::notes {

class FileIdentity;
class ListingCache;
class StoreConnection;

// What SQLite's WAL hook tells of the committer's commits.
struct WalHookCount {
  int pages = 0;  // frames in the WAL after the last commit
  std::uint64_t commits = 0;
};

class Committer {
 public:
  enum class State {
    kClosed,   // no connection open
    kIdle,     // open, between batches
    kWorking,  // in a batch or a checkpoint
  };

  // The committer's connection keeps up to this much of the file in its
  // page cache (SQLite's default is 2,000 KiB): only its own commits change
  // the file, so what it read stays valid from batch to batch. No larger:
  // a commit after a page split walks the whole cache (bench/README.md).
  static constexpr int kCacheKiB = 4 * 1024;
  // The checkpointer copies the WAL back each time it has grown by
  // kCheckpointPages, and once no write has come for kCheckpointPause.
  static constexpr int kCheckpointPages = 1000;
  static constexpr std::chrono::microseconds kCheckpointPause{2000};
  // The WAL starts again at the first write after a checkpoint has copied
  // all of it, once no reader reads the old one; a copy beside writes that
  // never pause never gets there. So the committer finishes the copy itself
  // between two batches (a RESTART checkpoint, waiting at most kReaderWait
  // for readers of the old WAL): once the WAL holds kCatchUpFrom pages and
  // the checkpointer, asked after every batch from then on, has left at
  // most kCatchUpLeft uncopied, and at kCheckpointPagesBusy at the latest
  // (the WAL's bound). That is the only checkpoint a batch ever waits for.
  static constexpr int kCatchUpFrom = 6000;
  static constexpr int kCatchUpLeft = 300;
  static constexpr int kCheckpointPagesBusy = 8000;
  static constexpr std::chrono::milliseconds kReaderWait{20};
  // A RESTART a reader kept from finishing is tried again after the next
  // kRestartTriesAtOnce batches, then once the WAL has grown by
  // kCheckpointPages, doubling up to kRestartBackoffPages, or after
  // kRestartBackoff.
  static constexpr int kRestartTriesAtOnce = 2;
  static constexpr int kRestartBackoffPages = 8000;
  static constexpr std::chrono::milliseconds kRestartBackoff{1000};

  // Lends a connection of the store's set, opened if need be.
  using Borrow = std::function<base::Result<ConnectionPool::Loan>()>;
  Committer(std::string location, FileIdentity& file, ListingCache& cache, ConnectionPool& pool,
            Borrow borrow);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // The write queue's calls (WriteQueue::RunBatch, Upkeep).
  void runBatch(std::span<NoteWrite* const> batch);
  void afterBatch();
  void afterPause();
  // Closes the connection (after a quiet while); its page cache goes back
  // to the system.
  void close();

  State state() const { return state_.load(); }
  // Checkpoints run by the committer itself so far (at the WAL's bound),
  // and the checkpointer's runs.
  std::uint64_t boundCheckpoints() const { return bound_checkpoints_.load(); }
  std::uint64_t besideCheckpoints() const { return checkpointer_.runs(); }

 private:
  // The connection, opened if need be.
  base::Result<StoreConnection*> open();
  // Whether each write changes exactly the listing of its own user, as the
  // cache drops it: no trigger on the table and `user` compared byte for
  // byte as text. Inside a transaction.
  bool writesArePerUser(StoreConnection& connection);
  // Asks the checkpointer for a run when the WAL has grown enough.
  void askCheckpoint(bool paused);
  // Pages of the WAL not yet copied back into the file.
  int leftToCopy() const;
  // The committer's own RESTART checkpoint at the WAL's bound.
  void restartCheckpoint();
  // The checkpointer's run: PASSIVE, on a connection of the set.
  void checkpointBeside();

  const std::string location_;
  FileIdentity& file_;
  ListingCache& cache_;
  ConnectionPool& pool_;
  const Borrow borrow_;

  // No wal_autocheckpoint on it: the checkpoints are the committer's.
  std::unique_ptr<StoreConnection> connection_;
  // Whether its cache size is set (it needs the schema read).
  bool cache_size_set_ = false;
  // Pages in the WAL after the last commit (SQLite's WAL hook), and the
  // commits so far.
  WalHookCount wal_hook_;
  int& wal_pages_ = wal_hook_.pages;
  // The header after the last transaction: one that differs at the next is
  // another process's change, which may have changed the table too.
  std::optional<WalIndexHeader> last_header_;
  std::atomic<State> state_{State::kClosed};
  std::atomic<std::uint64_t> bound_checkpoints_{0};
  // The WAL's size when the checkpointer was last asked for a run.
  int checkpoint_asked_at_ = 0;
  // After a RESTART that a reader kept from finishing: the next is tried
  // at this size of the WAL, or from this time on.
  int restart_at_pages_ = 0;
  int restart_failures_ = 0;
  std::chrono::steady_clock::time_point restart_at_{};

  // Last: its thread ends first, while everything its runs use is there.
  Checkpointer checkpointer_{[this] { checkpointBeside(); }};
};

}  // namespace notesd::notes
