/*
 * Tasks queue under one mutex, and detached threads drain them, looking again before they wait or
 * exit.
 */
#include "server/worker_pool.h"

#include <thread>

namespace notesd::server {

void WorkerPool::submit(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // A notified worker counts as idle until it wakes, hence the queue's length: with one idle and
    // two queued, a thread starts.
    if (idle_ >= tasks_.size()) {
      ready_.notify_one();
      return;
    }
    ++threads_;
  }
  std::thread([this] { work(); }).detach();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      if (idle_ >= kWarmWorkers) {
        --threads_;
        return;
      }
      ++idle_;
      ready_.wait(lock);
      --idle_;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the captures while unlocked; a destructor calling submit() would otherwise
    // deadlock.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace notesd::server
