/*
 * One worker thread sleeps until a flag under the mutex asks for a run or a stop, then calls the
 * callback unlocked.
 */
#include "notes/checkpointer.h"

#include <utility>

namespace notesd::notes {

Checkpointer::Checkpointer(std::function<void()> run) : run_(std::move(run)) {
  thread_ = std::jthread([this] { loop(); });
}

Checkpointer::~Checkpointer() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  signal_.notifyOne();
  thread_.join();
}

void Checkpointer::request() {
  {
    base::MutexLock lock(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  signal_.notifyOne();
}

void Checkpointer::loop() {
  for (;;) {
    {
      base::MutexLock lock(mutex_);
      while (!requested_ && !stopping_) signal_.wait(mutex_);
      // Stopping wins: a request still pending is dropped without a run.
      if (stopping_) return;
      // Cleared before the run, so a request made during it survives.
      requested_ = false;
    }
    try {
      run_();
    } catch (...) {
      // Out of memory, say: the next request tries again.
    }
    runs_.fetch_add(1);
  }
}

}  // namespace notesd::notes
