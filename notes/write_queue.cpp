#include "notes/write_queue.h"

#include <cstddef>
#include <mutex>
#include <utility>

#include "notes/store_status.h"

namespace notesd::notes {
namespace {

Status outcome(NoteWrite& write) {
  if (!write.finished) return Status::failure(StatusCode::kNotRun, WriteQueue::kNotRun);
  return std::move(write.status);
}

}  // namespace

Status WriteQueue::submit(NoteWrite& write) {
  Writer self(&write);
  std::unique_lock<std::mutex> lock(mutex_);
  writers_.push_back(&self);
  while (!self.done && writers_.front() != &self) self.wake.wait(lock);
  if (self.done) return outcome(write);

  // At the front: this writer leads a batch of everything queued now.
  // Writers arriving from here on queue behind it and form the next batch.
  const std::size_t count = writers_.size();
  // Ends the batch however the run ends, so that no writer waits forever.
  struct BatchEnd {
    WriteQueue* queue;
    std::unique_lock<std::mutex>* lock;
    std::size_t count;
    const Writer* leader;
    ~BatchEnd() {
      if (lock->owns_lock()) lock->unlock();
      queue->endBatch(count, leader);
    }
  } batch_end{this, &lock, count, &self};
  batch_.clear();
  for (std::size_t i = 0; i < count; ++i) batch_.push_back(writers_[i]->write);
  lock.unlock();
  run_batch_(batch_);
  return outcome(write);
}

void WriteQueue::endBatch(std::size_t count, const Writer* leader) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    Writer* writer = writers_.front();
    writers_.pop_front();
    if (writer == leader) continue;
    writer->done = true;
    writer->wake.notify_one();
  }
  if (!writers_.empty()) writers_.front()->wake.notify_one();
}

std::size_t WriteQueue::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writers_.size();
}

}  // namespace notesd::notes
