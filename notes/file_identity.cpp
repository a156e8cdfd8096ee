#include "notes/file_identity.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

namespace notesd::notes {
namespace {

std::string failureText(std::string_view location) {
  if (location.starts_with("./")) location.remove_prefix(2);
  return "database file " + std::string(location) + " was removed or replaced";
}

}  // namespace

FileIdentity::FileIdentity(std::string_view location)
    : failure_text_(failureText(location)), contents_(failure_text_) {}

void FileIdentity::record(sqlite3* connection) {
  base::MutexLock lock(mutex_);
  if (recorded_) return;
  // The file's full path as SQLite resolved it (a URI's too); empty for an
  // in-memory or temporary database.
  const char* path = sqlite3_db_filename(connection, "main");
  path_ = path != nullptr ? path : "";
  recorded_ = true;
  struct stat info;
  if (path_.empty() || stat(path_.c_str(), &info) != 0) {
    // Gone already, between the open and here: check() finds it gone too.
    return;
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

base::Status FileIdentity::check(sqlite3* connection) { return checkAt(connection, false); }

base::Status FileIdentity::checkAfterCommit(sqlite3* connection) {
  return checkAt(connection, true);
}

base::Status FileIdentity::checkAt(sqlite3* connection, bool after_commit) {
  {
    base::MutexLock lock(mutex_);
    if (!recorded_ || path_.empty()) return base::Status::success();
    struct stat info;
    // A path that no longer resolves (removed, or a directory of it gone) is
    // as good as removed; so is any other failure to look it up.
    if (stat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) {
      return base::Status::failure(base::StatusCode::kFileReplaced, failure_text_);
    }
  }
  if (connection == nullptr) return base::Status::success();
  base::MutexLock lock(contents_mutex_);
  return after_commit ? contents_.checkAfterCommit(connection) : contents_.check(connection);
}

}  // namespace notesd::notes
