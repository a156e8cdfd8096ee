// FileCheck: whether the bytes of the database file are still those the
// store's own commits and SQLite's checkpoints left there. A file copied
// over the open one (`cp other.db notes.db`: same device, same inode) keeps
// the identity FileIdentity checks, yet every write committed afterwards
// would land in a WAL that belongs to another file and be lost, or corrupt
// it, at the next checkpoint.
//
// In WAL mode the database file changes only when a checkpoint copies the
// WAL back into it, and every checkpoint, of any process, says so in the WAL
// index in shared memory: it raises the count of frames copied back, and a
// WAL started again has new salts. So the check keeps the first page's
// header (its first 100 bytes), the file's size and that checkpoint state as
// it last saw them, and watches the file for writes (inotify). While the
// checkpoint state is unchanged, the header and the size must be too, and
// nothing may have written to the file: nothing of SQLite's does then, so
// any write counts, even one of the same bytes (two small databases of the
// same schema and as many pages have the same header). Without a watch (the
// system's limit on them reached) the header and the size are checked
// alone. Once it has changed, the file is taken as it now
// is, and when the whole WAL has been copied back, it must be what SQLite
// leaves then: a database header, of the WAL's page size, the file exactly
// as long as the database the WAL index describes and, where the header's
// own count is valid, the same count of pages. Changes made through SQLite
// by other processes (commits, which only append to the WAL; checkpoints; a
// VACUUM, which commits and is checkpointed like any other write) pass.
//
// A checkpoint of another process writes into the file before it raises the
// count, under the WAL index's checkpoint lock. So a mismatch is looked at
// again with that lock held (waiting up to the busy timeout for it), and
// only a mismatch then counts.
//
// Not checked: a file outside WAL mode (no WAL index: every commit rewrites
// it). The first look is taken as it is, once it passes the test above.
//
// Ownership: plain values. Thread-safety: none; one caller at a time
// (FileIdentity takes turns for the committer and the checkpointer).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/unique_fd.h"

struct sqlite3;
struct sqlite3_file;

namespace notesd::notes {

class FileCheck {
 public:
  // `failure_text` is what a replaced file fails with.
  explicit FileCheck(std::string failure_text);

  // Success when the database file `connection` has open still holds what
  // SQLite put there; else the failure `failure_text` (kFileReplaced), or
  // SQLite's error when the file cannot be read or the checkpoint lock not
  // had. Cheap: a read of 100 bytes, a stat and a read of the watch, more
  // only on a mismatch. Holds one descriptor from the first call on.
  // Call it inside a write transaction (nothing commits meanwhile) or before
  // a checkpoint of the caller's own.
  base::Status check(sqlite3* connection);
  // As check(), right after a commit of the caller's own, on the connection
  // that made it: the look then holds that commit's frames, so that
  // another process copying them back and starting the WAL again before
  // the caller's next transaction is seen as the checkpoint it is.
  base::Status checkAfterCommit(sqlite3* connection);

 private:
  // What the check saw of the file at one moment.
  struct Look {
    std::array<unsigned char, 100> header{};
    std::int64_t size = 0;
    std::uint32_t salts[2] = {0, 0};
    std::uint32_t backfill = 0;
    std::uint32_t last_frame = 0;
    std::uint32_t pages = 0;
    std::uint32_t page_size = 0;
    // The store's own checkpoint ran after this look.
    bool checkpoint_follows = false;
  };
  enum class Verdict { kSame, kReplaced };

  // Reads the file and its WAL index; none when the file is not in WAL mode
  // (or its index is being written at this moment). A failed read is `failed`.
  static std::optional<Look> look(sqlite3_file* file, const char* path, base::Status& failed);
  // Compares `now` with the last look and the writes seen since; on success
  // it becomes the last look.
  Verdict judge(const Look& now);
  static bool checkpointedSince(const Look& before, const Look& now);
  // Sets the watch up, the first time; then reads what it saw into
  // written_.
  void readWatch(const char* path);
  // The same, with the WAL index's checkpoint lock held.
  base::Status judgeLocked(sqlite3_file* file, const char* path);
  // check() and checkAfterCommit(): `checkpoint_may_follow` says whether a
  // checkpoint of the caller's own may come next.
  base::Status checkNow(sqlite3* connection, bool checkpoint_may_follow);

  const std::string failure_text_;
  std::optional<Look> last_;
  bool watch_tried_ = false;
  base::UniqueFd watch_;
  // A write to the file was seen since the last look.
  bool written_ = false;
};

}  // namespace notesd::notes
