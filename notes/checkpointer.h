// Checkpointer: copies the WAL back into the database file beside the
// writes, on a thread and a connection of its own, so that no batch waits
// for it. Each run is SQLite's PASSIVE checkpoint: it copies what no reader
// still needs and waits for no one; the WAL itself starts again from its
// beginning at the first write after a run that copied all of it.
//
// Ownership: owns its thread and its connection (opened at the first run,
// closed when asked). Thread-safety: every call may come from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "notes/store_status.h"

namespace notesd::notes {

class StoreConnection;

class Checkpointer {
 public:
  using Open = std::function<Result<std::unique_ptr<StoreConnection>>()>;

  // `open` opens its connection when a run needs one (a failure is let go:
  // the next run tries again, as a failed checkpoint is let go).
  explicit Checkpointer(Open open);
  // Ends the run under way, if any, and the thread; closes the connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a run; returns at once. Asks while a run is under way make one
  // more run after it.
  void request() EXCLUDES(mutex_);
  // Has the connection closed (on the thread, after the run under way).
  void close() EXCLUDES(mutex_);
  // For tests and diagnostics: runs finished so far, and whether the
  // connection is open.
  std::uint64_t runs() const { return runs_.load(); }
  bool connectionOpen() const { return open_.load(); }

 private:
  void loop() EXCLUDES(mutex_);

  const Open open_connection_;
  base::Mutex mutex_;
  base::CondVar signal_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool close_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> runs_{0};
  std::atomic<bool> open_{false};
  // The thread's alone.
  std::unique_ptr<StoreConnection> connection_;
  std::thread thread_;
};

}  // namespace notesd::notes
