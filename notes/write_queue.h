// WriteQueue: group commit for the note store's writes. Writers queue; the
// one at the front takes the queue as it stands and runs it as one batch
// (one transaction, one sync), then wakes each writer of the batch with its
// own outcome. No one waits for a batch to fill: under low load a batch is a
// single write, and the writes that arrive while a batch commits form the
// next one.
//
// Ownership: a NoteWrite belongs to its caller, who waits in submit() until
// it is done; the queue only points at it meanwhile. Thread-safety: submit()
// may be called from any number of threads at once; one batch runs at a
// time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "notes/store_status.h"

namespace notesd::notes {

// One write of the store; its texts are viewed and must outlive submit().
struct NoteWrite {
  enum class Kind {
    kInsert,   // the row (uuid, user, data)
    kDelete,   // the user's notes with this uuid
    kReplace,  // the delete, then the insert
  };

  NoteWrite(Kind what, std::string_view owner, std::string_view text, std::string_view id)
      : kind(what), user(owner), data(text), uuid(id) {}

  Kind kind;
  std::string_view user;
  std::string_view data;  // unused by kDelete
  std::string_view uuid;
  // The outcome, set by the batch that ran the write; `finished` once it is
  // final.
  Status status;
  bool finished = false;
};

class WriteQueue {
 public:
  // Runs one batch, in queue order, and sets every write's status and
  // `finished`. Called by one thread at a time, without the queue's lock.
  // Should it throw, the batch's writes not finished fail (kNotRun) and the
  // exception goes on to the caller whose thread led the batch.
  using RunBatch = std::function<void(std::span<NoteWrite* const> batch)>;

  // The failure of a write whose batch ended by an exception before it was
  // finished.
  static constexpr const char* kNotRun = "note store: the write's batch ended before it was done";

  explicit WriteQueue(RunBatch run_batch) : run_batch_(std::move(run_batch)) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `write`, waits until a batch has run it, and returns its status.
  Status submit(NoteWrite& write);

  // For tests and diagnostics: writes queued now, the running batch's
  // included.
  std::size_t queued() const;

 private:
  // A queued write and the signal its writer waits on.
  struct Writer {
    explicit Writer(NoteWrite* queued) : write(queued) {}

    NoteWrite* write;
    bool done = false;
    std::condition_variable wake;
  };

  // Takes the first `count` writers off the queue and wakes them, then the
  // leader of the next batch.
  void endBatch(std::size_t count, const Writer* leader) noexcept;

  const RunBatch run_batch_;

  // Guards writers_ and every Writer::done.
  mutable std::mutex mutex_;
  std::deque<Writer*> writers_;
  // The running batch; only its leader touches it.
  std::vector<NoteWrite*> batch_;
};

}  // namespace notesd::notes
