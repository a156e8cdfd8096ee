// WalCheckpointer: copies the WAL back into the database file on a thread
// and an SQLite connection of its own, so that the committer goes on
// committing meanwhile. SQLite lets a checkpoint run beside a writer that
// appends: a PASSIVE pass copies the frames committed when it began that no
// reader still needs, and syncs the file (and so lets the next write start
// the WAL again) only when it found nothing appended after them. Under
// writes that never pause that is never, so the writer stops now and then
// for a pass that copies the rest (runNow): its next transaction then
// begins on a WAL copied to its end, and its first frame starts the WAL
// from its beginning again.
//
// Ownership: owns its thread and its connection, which it opens at the
// first pass and closes once no pass has come for `idle_close`.
// Thread-safety: request() and runNow() may be called from any thread;
// passes run one at a time, on the checkpointer's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "notes/store_status.h"

namespace notesd::notes {

class StoreConnection;

class WalCheckpointer {
 public:
  enum class Pass {
    // Copies what no reader needs, waits for nothing.
    kPassive,
    // Also holds writers back and waits up to the restart wait for the
    // readers of the WAL, so that the next write starts it again.
    kRestart,
  };

  // Opens the checkpointer's connection.
  using Open = std::function<Result<std::unique_ptr<StoreConnection>>()>;
  struct Hooks {
    Open open;
    // Called on the checkpointer's thread around every pass (the pool ends
    // the read snapshots that would hold it back).
    std::function<void()> begins;
    std::function<void()> ends;
    std::chrono::milliseconds idle_close{0};
    // The longest a RESTART pass waits for a lock.
    int restart_wait_ms = 0;
  };

  explicit WalCheckpointer(Hooks hooks);
  // Ends the pass under way, if any, closes the connection and ends the
  // thread. No runNow() may be in progress.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Asks for a PASSIVE pass and returns at once: the thread runs one when
  // the pass under way (if any) is over. Requests made meanwhile are one.
  void request() EXCLUDES(mutex_);
  // Runs a pass of this kind after the one under way, and returns once it
  // is over. Its outcome is ignored, as SQLite ignores that of its own
  // checkpoints: every committed write stays in the WAL until one succeeds.
  void runNow(Pass pass) EXCLUDES(mutex_);

  // Whether its connection is open, and whether a pass is running; for
  // counts of the store's connections.
  bool connectionOpen() const { return open_.load(std::memory_order_acquire); }
  bool passRunning() const { return running_.load(std::memory_order_acquire); }

 private:
  void loop() EXCLUDES(mutex_);
  // One pass on the connection, opened if need be; on the thread, unlocked.
  void runPass(Pass pass);
  void closeConnection();

  const Hooks hooks_;

  base::Mutex mutex_;
  base::CondVar work_signal_;  // a pass asked for, or stopping
  base::CondVar done_signal_;  // a pass of runNow over
  bool passive_asked_ GUARDED_BY(mutex_) = false;
  // runNow's passes: asked for so far and run so far, and whether one of
  // those asked for and not yet begun is a RESTART one.
  std::uint64_t now_asked_ GUARDED_BY(mutex_) = 0;
  std::uint64_t now_done_ GUARDED_BY(mutex_) = 0;
  bool restart_asked_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;

  // Used on the thread only.
  std::unique_ptr<StoreConnection> connection_;
  // Whether the connection's last pass found the WAL open.
  bool wal_open_ = false;
  std::atomic<bool> open_{false};
  std::atomic<bool> running_{false};

  std::thread thread_;
};

}  // namespace notesd::notes
