#include "notes/write_queue.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "base/status.h"

namespace notesd::notes {

WriteQueue::WriteQueue(RunBatch run_batch) : WriteQueue(std::move(run_batch), Upkeep{}) {}

WriteQueue::WriteQueue(RunBatch run_batch, Upkeep upkeep)
    : run_batch_(std::move(run_batch)), upkeep_(std::move(upkeep)) {
  completer_ = std::jthread([this] { completeLoop(); });
  try {
    committer_ = std::jthread([this] { commitLoop(); });
  } catch (...) {
    // No committer to be had: the completer ends before the failure goes
    // on to the caller, as a running thread must not outlive the queue.
    {
      base::MutexLock lock(finished_mutex_);
      committer_ended_ = true;
    }
    finished_signal_.notifyOne();
    completer_.join();
    throw;
  }
}

WriteQueue::~WriteQueue() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_signal_.notifyOne();
  committer_.join();
  // Every batch is handed over: the completer completes the last, then ends.
  {
    base::MutexLock lock(finished_mutex_);
    committer_ended_ = true;
  }
  finished_signal_.notifyOne();
  completer_.join();
}

void WriteQueue::submit(NoteWrite& write, Completion done) {
  {
    base::MutexLock lock(mutex_);
    queue_.push_back(Entry{&write, std::move(done)});
  }
  queued_signal_.notifyOne();
}

base::Status WriteQueue::submit(NoteWrite& write) {
  base::Mutex mutex;  // guards done and outcome
  base::CondVar signal;
  bool done = false;
  base::Status outcome;
  submit(write, [&](base::Status status) {
    base::MutexLock lock(mutex);
    outcome = std::move(status);
    done = true;
    signal.notifyOne();
  });
  base::MutexLock lock(mutex);
  while (!done) signal.wait(mutex);
  return outcome;
}

void WriteQueue::awaitWrites(bool& pause_due, bool& idle_due) {
  const auto now = std::chrono::steady_clock::now();
  const auto pause_at = now + upkeep_.pause_after;
  const auto idle_at = now + upkeep_.idle_after;
  while (!stopping_ && queue_.empty()) {
    if (pause_due && upkeep_.on_pause) {
      if (std::chrono::steady_clock::now() < pause_at) {
        (void)queued_signal_.waitUntil(mutex_, pause_at);
        continue;
      }
      pause_due = false;
      runUnlocked(upkeep_.on_pause);
      continue;
    }
    if (!idle_due || !upkeep_.on_idle) {
      queued_signal_.wait(mutex_);
      continue;
    }
    if (std::chrono::steady_clock::now() < idle_at) {
      (void)queued_signal_.waitUntil(mutex_, idle_at);
      continue;
    }
    idle_due = false;
    runUnlocked(upkeep_.on_idle);
  }
}

void WriteQueue::runUnlocked(const std::function<void()>& upkeep) {
  mutex_.unlock();
  try {
    upkeep();
  } catch (...) {
    // Upkeep that failed is tried again after the next batch.
  }
  mutex_.lock();
}

void WriteQueue::commitLoop() {
  std::vector<Entry> batch;
  bool pause_due = false;  // a batch ran since the last pause upkeep
  bool idle_due = false;   // a batch ran since the last idle upkeep
  for (;;) {
    bool writes_waiting = false;
    {
      base::MutexLock lock(mutex_);
      awaitWrites(pause_due, idle_due);
      if (queue_.empty()) return;  // stopping, and nothing left to run
      batch.swap(queue_);
      running_ = batch.size();
    }
    runOne(batch);
    batch.clear();
    pause_due = true;
    idle_due = true;
    if (upkeep_.after_batch) {
      {
        base::MutexLock lock(mutex_);
        writes_waiting = !queue_.empty();
      }
      try {
        upkeep_.after_batch(writes_waiting);
      } catch (...) {
        // Upkeep is no write: no one waits for its outcome.
      }
    }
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
    base::MutexLock lock(mutex_);
    running_ = 0;
  }
  handOver(batch);
}

void WriteQueue::handOver(std::vector<Entry>& batch) {
  bool wake = false;
  {
    base::MutexLock lock(finished_mutex_);
    // The completer takes a batch whole as soon as it wakes, so one still
    // here means it is a whole commit behind: the committer waits for it
    // rather than queue up completions without bound.
    while (!finished_.empty()) {
      committer_waiting_ = true;
      taken_signal_.wait(finished_mutex_);
    }
    committer_waiting_ = false;
    finished_.swap(batch);
    wake = completer_waiting_;
  }
  if (wake) finished_signal_.notifyOne();
}

void WriteQueue::completeLoop() {
  std::vector<Entry> batch;
  for (;;) {
    bool wake = false;
    {
      base::MutexLock lock(finished_mutex_);
      while (finished_.empty() && !committer_ended_) {
        completer_waiting_ = true;
        finished_signal_.wait(finished_mutex_);
      }
      completer_waiting_ = false;
      if (finished_.empty()) return;  // the committer ended, every batch completed
      batch.swap(finished_);
      wake = committer_waiting_;
    }
    if (wake) taken_signal_.notifyOne();
    for (Entry& entry : batch) {
      NoteWrite& write = *entry.write;
      base::Status outcome = write.finished
                                 ? std::move(write.status)
                                 : base::Status::failure(base::StatusCode::kNotRun, kNotRun);
      entry.done(std::move(outcome));
    }
    // The completions and what they hold go here, off the committer.
    batch.clear();
  }
}

std::size_t WriteQueue::queued() const {
  base::MutexLock lock(mutex_);
  return queue_.size() + running_;
}

}  // namespace notesd::notes
