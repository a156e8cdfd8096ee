#include "notes/write_queue.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "notes/store_status.h"

namespace notesd::notes {

WriteQueue::WriteQueue(RunBatch run_batch) : run_batch_(std::move(run_batch)) {
  committer_ = std::thread([this] { commitLoop(); });
}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_signal_.notify_one();
  committer_.join();
}

void WriteQueue::submit(NoteWrite& write, Completion done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Entry{&write, std::move(done)});
  }
  queued_signal_.notify_one();
}

Status WriteQueue::submit(NoteWrite& write) {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  Status outcome;
  submit(write, [&](Status status) {
    std::lock_guard<std::mutex> lock(mutex);
    outcome = std::move(status);
    done = true;
    signal.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  signal.wait(lock, [&] { return done; });
  return outcome;
}

void WriteQueue::commitLoop() {
  std::vector<Entry> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_signal_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    batch.swap(queue_);
    running_ = batch.size();
    lock.unlock();
    runOne(batch);
    batch.clear();
    lock.lock();
  }
}

void WriteQueue::runOne(std::vector<Entry>& batch) {
  std::vector<NoteWrite*> writes;
  try {
    writes.reserve(batch.size());
    for (const Entry& entry : batch) writes.push_back(entry.write);
    run_batch_(writes);
  } catch (...) {
    // The writes it did not finish fail below; the next batch runs as usual.
  }
  // The batch is over before anyone hears of it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = 0;
  }
  for (Entry& entry : batch) {
    NoteWrite& write = *entry.write;
    Status outcome = write.finished ? std::move(write.status) : Status::failure(kNotRun);
    entry.done(std::move(outcome));
  }
}

std::size_t WriteQueue::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + running_;
}

}  // namespace notesd::notes
