// WorkerPool: threads that run connection work. It grows on demand with no
// fixed cap — every submitted task starts at once, on an idle worker or a new
// one — and keeps a few idle workers warm; the rest exit when they run out of
// work. Thread-safe. Lives for the whole process (workers are detached).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace notesd::server {

class WorkerPool {
 public:
  // Idle workers beyond this many exit instead of waiting for work.
  static constexpr std::size_t kWarmWorkers = 8;

  using Task = std::function<void()>;

  // Runs the task on a worker thread, starting a new one when none is idle.
  // A task must not throw.
  void submit(Task task);

  // Threads started and not yet exited; for tests and diagnostics.
  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mutex_;  // guards tasks_, idle_ and threads_
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace notesd::server
