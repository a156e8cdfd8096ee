// Checkpointer: copies the WAL back into the database file beside the
// writes, on a thread of its own, so that no batch waits for it. A run is
// whatever its owner gives it (the store: SQLite's PASSIVE checkpoint on a
// connection borrowed from its set, which copies what no reader still needs
// and waits for no one); requests that come while one runs make one more
// run after it.
//
// Ownership: owns its thread. Thread-safety: every call may come from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace notesd::notes {

class Checkpointer {
 public:
  // `run` does one checkpoint; its failure is its own to let go.
  explicit Checkpointer(std::function<void()> run);
  // Waits for the run under way, if any, and ends the thread.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a run; returns at once.
  void request() EXCLUDES(mutex_);
  // For tests and diagnostics: runs finished so far.
  std::uint64_t runs() const { return runs_.load(); }

 private:
  void loop() EXCLUDES(mutex_);

  const std::function<void()> run_;
  base::Mutex mutex_;
  base::CondVar signal_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> runs_{0};
  std::jthread thread_;
};

}  // namespace notesd::notes
