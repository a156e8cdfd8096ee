// WriteQueue: group commit for the note store's writes. Writers queue and go
// on with other work; one committer thread takes the queue as it stands and
// runs it as one batch (one transaction, one sync), then hands each write
// its own outcome through its completion, and at once takes what queued
// meanwhile as the next batch. No one waits for a batch to fill: under low
// load a batch is a single write, and the writes that arrive while a batch
// commits form the next one.
//
// Ownership: a NoteWrite belongs to its submitter and must live until its
// completion has been called; the queue only points at it meanwhile.
// Thread-safety: submit() may be called from any number of threads at once;
// one batch runs at a time, on the committer thread, which completions run
// on too (they must be short and must not submit and wait).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "notes/store_status.h"

namespace notesd::notes {

// One write of the store, with its own copies of the texts.
struct NoteWrite {
  enum class Kind {
    kInsert,   // the row (uuid, user, data)
    kDelete,   // the user's notes with this uuid
    kReplace,  // the delete, then the insert
  };

  NoteWrite(Kind kind, std::string_view user, std::string_view data, std::string_view uuid)
      : kind(kind), user(user), data(data), uuid(uuid) {}

  Kind kind;
  std::string user;
  std::string data;  // unused by kDelete
  std::string uuid;
  // The outcome, set by the batch that ran the write; `finished` once it is
  // final.
  Status status;
  bool finished = false;
};

class WriteQueue {
 public:
  // Runs one batch, in queue order, and sets every write's status and
  // `finished`. Called on the committer thread only. Should it throw, the
  // batch's writes not finished fail with kNotRun; the queue goes on.
  using RunBatch = std::function<void(std::span<NoteWrite* const> batch)>;
  // Receives a write's outcome once its batch is over.
  using Completion = std::function<void(Status)>;

  // The failure of a write whose batch ended by an exception before it was
  // finished.
  static constexpr const char* kNotRun = "note store: the write's batch ended before it was done";

  // Starts the committer thread.
  explicit WriteQueue(RunBatch run_batch);
  // Runs what is still queued, then ends the committer thread.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `write`; `done` receives its outcome on the committer thread
  // once the batch that ran it is over (committed, or failed).
  void submit(NoteWrite& write, Completion done);
  // Queues `write`, waits until a batch has run it, and returns its status.
  Status submit(NoteWrite& write);

  // For tests and diagnostics: writes queued now, the running batch's
  // included.
  std::size_t queued() const;

 private:
  struct Entry {
    NoteWrite* write;
    Completion done;
  };

  void commitLoop();
  void runOne(std::vector<Entry>& batch);

  const RunBatch run_batch_;

  // Guards every member below but the thread.
  mutable std::mutex mutex_;
  std::condition_variable queued_signal_;
  std::vector<Entry> queue_;
  std::size_t running_ = 0;  // writes of the batch being run
  bool stopping_ = false;
  std::thread committer_;
};

}  // namespace notesd::notes
