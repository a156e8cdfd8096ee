// FileIdentity: which file the note store writes to. The device and inode
// of the database file are taken when the first connection opens; before
// each write transaction the path is looked at again (and the file's
// first page and size, file_check.h), so that a file
// removed or replaced under the running service fails the writes instead of
// acknowledging notes that would vanish with the old file.
//
// Ownership: plain values. Thread-safety: record() and check() may be
// called from any thread at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "notes/file_check.h"

struct sqlite3;

namespace notesd::notes {

class FileIdentity {
 public:
  // `location` is the store's, for the failure text ("./" dropped in front).
  explicit FileIdentity(std::string_view location);

  // Takes the identity of the file `connection` has open, the first time
  // only. A connection on no file (an in-memory database) gives none, and
  // nothing is checked then.
  void record(sqlite3* connection) EXCLUDES(mutex_);

  // Success when the path still names the recorded file and `connection`
  // finds in it what SQLite left there (file_check.h); else the failure
  // "database file <location> was removed or replaced". The store calls
  // it inside its write transaction or before a checkpoint of its own
  // (the committer's or the checkpointer's). Without a connection only the
  // path is checked.
  base::Status check(sqlite3* connection = nullptr) EXCLUDES(mutex_, contents_mutex_);
  // The same right after a commit of the store's own, on its connection
  // (FileCheck::checkAfterCommit).
  base::Status checkAfterCommit(sqlite3* connection) EXCLUDES(mutex_, contents_mutex_);

 private:
  base::Status checkAt(sqlite3* connection, bool after_commit) EXCLUDES(mutex_, contents_mutex_);

  const std::string failure_text_;
  // Looked at by the committer and, before its checkpoints, the
  // checkpointer, one at a time: not under mutex_, which record() takes on
  // request threads, while a check may wait for another process's
  // checkpoint.
  base::Mutex contents_mutex_;
  FileCheck contents_ GUARDED_BY(contents_mutex_);

  base::Mutex mutex_;  // guards every member below
  bool recorded_ GUARDED_BY(mutex_) = false;
  std::string path_ GUARDED_BY(mutex_);  // empty: no file to check
  dev_t device_ GUARDED_BY(mutex_) = 0;
  ino_t inode_ GUARDED_BY(mutex_) = 0;
};

}  // namespace notesd::notes
