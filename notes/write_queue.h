// WriteQueue: group commit for the note store's writes. Writers queue and go
// on with other work; one committer thread takes the queue as it stands and
// runs it as one batch (one transaction, one sync), hands the finished
// batch to the completer thread, and at once takes what queued meanwhile as
// the next batch. The completer calls each write's completion with its own
// outcome, batch after batch in commit order, while the next batch commits:
// waking the writers costs the committer one hand-over per batch, not a
// call per write. No one waits for a batch to fill: under low load a batch
// is a single write, and the writes that arrive while a batch commits form
// the next one.
//
// Ownership: a NoteWrite belongs to its submitter and must live until its
// completion has been called; the queue only points at it meanwhile.
// Thread-safety: submit() may be called from any number of threads at once;
// one batch runs at a time, on the committer thread; completions run on the
// completer thread, one at a time, in queue order (they must be short and
// must not submit and wait).
//
// Upkeep: the committer also runs what must not hold up a batch's writers,
// once their batch is handed to the completer (a checkpoint of the WAL,
// say: the replies go out meanwhile), and what is due once no write has
// come for a while (closing a connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace notesd::notes {

// One write of the store, with its own copies of the texts.
struct NoteWrite {
  enum class Kind {
    kInsert,   // the row (id, user, data)
    kDelete,   // the user's notes with this id
    kReplace,  // the delete, then the insert
  };

  NoteWrite(Kind what, std::string_view owner, std::string_view note_data, std::string_view note_id)
      : kind(what), user(owner), data(note_data), id(note_id) {}

  Kind kind;
  std::string user;
  std::string data;  // unused by kDelete
  std::string id;
  // The outcome, set by the batch that ran the write; `finished` once it is
  // final.
  base::Status status;
  bool finished = false;
};

class WriteQueue {
 public:
  // Runs one batch, in queue order, and sets every write's status and
  // `finished`. Called on the committer thread only. Should it throw, the
  // batch's writes not finished fail with kNotRun; the queue goes on.
  using RunBatch = std::function<void(std::span<NoteWrite* const> batch)>;
  // Receives a write's outcome once its batch is over, on the completer
  // thread.
  using Completion = std::function<void(base::Status)>;

  // The failure of a write whose batch ended by an exception before it was
  // finished.
  static constexpr const char* kNotRun = "note store: the write's batch ended before it was done";

  // What the committer does besides its batches, on its own thread.
  struct Upkeep {
    // After each batch, once it is handed to the completer (whose
    // completions may still be running); told whether writes are queued for
    // the next batch already.
    std::function<void(bool writes_waiting)> after_batch;
    // Once, when no write has been queued for `idle_after` since the last
    // batch; again only after another batch.
    std::function<void()> on_idle;
    std::chrono::milliseconds idle_after{0};
    // The same for a short pause, `pause_after` without a write since the
    // last batch: under a load that never pauses the queue is empty now
    // and then for a moment between batches (its writers are hearing of
    // the last one), so an empty queue alone does not tell a pause. Runs
    // before the idle upkeep when both are due.
    std::function<void()> on_pause;
    std::chrono::microseconds pause_after{0};
  };

  // Starts the committer and completer threads; with no upkeep, the
  // committer runs batches only.
  explicit WriteQueue(RunBatch run_batch);
  WriteQueue(RunBatch run_batch, Upkeep upkeep);
  // Runs what is still queued and calls every completion, then ends both
  // threads.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `write`; `done` receives its outcome on the completer thread
  // once the batch that ran it is over (committed, or failed).
  void submit(NoteWrite& write, Completion done) EXCLUDES(mutex_);
  // Queues `write`, waits until a batch has run it, and returns its status.
  base::Status submit(NoteWrite& write) EXCLUDES(mutex_);

  // For tests and diagnostics: writes queued now, the running batch's
  // included.
  std::size_t queued() const EXCLUDES(mutex_);

 private:
  struct Entry {
    NoteWrite* write;
    Completion done;
  };

  void commitLoop() EXCLUDES(mutex_);
  void runOne(std::vector<Entry>& batch) EXCLUDES(mutex_);
  // Gives a finished batch to the completer; `batch` comes back empty.
  void handOver(std::vector<Entry>& batch) EXCLUDES(finished_mutex_);
  void completeLoop() EXCLUDES(finished_mutex_);

  // Waits for a write to queue, or for stopping; runs the pause and idle
  // upkeep when none came in time. Returns with the lock held.
  void awaitWrites(bool& pause_due, bool& idle_due) REQUIRES(mutex_);
  // Runs one upkeep call without the lock, so that writes may queue
  // meanwhile; its failure is let go (it is tried again after the next
  // batch).
  void runUnlocked(const std::function<void()>& upkeep) REQUIRES(mutex_);

  const RunBatch run_batch_;
  const Upkeep upkeep_;

  mutable base::Mutex mutex_;
  base::CondVar queued_signal_;  // a write queued, or stopping
  std::vector<Entry> queue_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;  // writes of the batch being run
  bool stopping_ GUARDED_BY(mutex_) = false;

  base::Mutex finished_mutex_;
  base::CondVar finished_signal_;  // a batch handed over, or the committer ended
  base::CondVar taken_signal_;     // the completer took the finished batch
  // The finished batch the completer has not taken yet: at most one, so
  // handing over never allocates (the vectors go round, capacity and all).
  std::vector<Entry> finished_ GUARDED_BY(finished_mutex_);
  // Each side is woken only while it waits: a hand-over to a busy completer
  // costs no system call.
  bool completer_waiting_ GUARDED_BY(finished_mutex_) = false;
  bool committer_waiting_ GUARDED_BY(finished_mutex_) = false;
  bool committer_ended_ GUARDED_BY(finished_mutex_) = false;

  std::jthread completer_;
  std::jthread committer_;
};

}  // namespace notesd::notes
