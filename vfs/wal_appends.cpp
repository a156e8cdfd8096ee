#include "vfs/wal_appends.h"

#include <cstring>
#include <memory>
#include <new>

namespace notesd::vfs {
namespace {

// A WAL frame starts with a header of six big-endian 32-bit words: the
// page's number, then, on the last frame of a commit, the database's size
// in pages after it (zero on every other frame), then salts and checksums.
constexpr int kFrameHeaderBytes = 24;
constexpr std::size_t kCommitSizeAt = 4;

bool marksCommit(const void* bytes, int amount) {
  if (amount != kFrameHeaderBytes) return false;
  const char* size = static_cast<const char*>(bytes) + kCommitSizeAt;
  return size[0] != 0 || size[1] != 0 || size[2] != 0 || size[3] != 0;
}

int writeBelow(sqlite3_file* below, const void* bytes, int amount, sqlite3_int64 offset) {
  return below->pMethods->xWrite(below, bytes, amount, offset);
}

}  // namespace

int WalAppends::write(sqlite3_file* below, const void* bytes, int amount, sqlite3_int64 offset) {
  const bool continues = offset == next_ && amount > 0;
  const bool ends_commit = continues && commit_page_next_;
  commit_page_next_ = marksCommit(bytes, amount);
  next_ = offset + amount;
  const auto size = static_cast<std::size_t>(amount);
  if (!continues || size > kWalAppendBound) {
    int rc = flush(below);
    if (rc == SQLITE_OK) rc = writeBelow(below, bytes, amount, offset);
    if (rc != SQLITE_OK) next_ = -1;
    return rc;
  }
  if (used_ + size > kWalAppendBound) {
    const int rc = flush(below);
    if (rc != SQLITE_OK) return rc;
  }
  if (bytes_ == nullptr) {
    // Without the room the write goes through alone, as it would with no
    // gathering at all (nothing is kept, so nothing comes before it).
    bytes_.reset(new (std::nothrow) char[kWalAppendBound]);
    if (bytes_ == nullptr) {
      const int rc = writeBelow(below, bytes, amount, offset);
      if (rc != SQLITE_OK) next_ = -1;
      return rc;
    }
  }
  if (used_ == 0) start_ = offset;
  std::memcpy(bytes_.get() + used_, bytes, size);
  used_ += size;
  // Once the commit frame is in the file, SQLite may publish the commit
  // (with no sync first, under synchronous=NORMAL or OFF): other
  // connections then read these frames through descriptors of their own.
  return ends_commit ? flush(below) : SQLITE_OK;
}

int WalAppends::flush(sqlite3_file* below) {
  if (used_ == 0) return SQLITE_OK;
  const int amount = static_cast<int>(used_);
  used_ = 0;
  const int rc = writeBelow(below, bytes_.get(), amount, start_);
  if (rc != SQLITE_OK) {
    next_ = -1;
    commit_page_next_ = false;
  }
  return rc;
}

}  // namespace notesd::vfs
