// WAL appends: the writes a connection makes at the end of its WAL, gathered
// in memory and handed to the file layer below as one write.
//
// SQLite writes each frame of the WAL as two writes (its 24-byte header,
// then the page), each a system call with its own page-cache work. Writes
// that continue exactly where the previous one ended are kept here, up to
// kWalAppendBound bytes, and go to the layer below together: when a commit
// frame's page is written (so every committed frame is in the file before
// SQLite publishes the commit to other connections, whatever the
// connection's `synchronous`), or when the file layer is about to do
// anything else with the file (sync, read, size, truncate, lock, close; see
// mapped_reads.cpp). Any other write (a frame rewritten within its
// transaction, the WAL's header after it starts again) hands over what is
// kept first, then goes through as it came: the file receives the same
// bytes in the same order, only in fewer calls, and nothing is held past a
// sync. A failed hand-over gives the caller the code of the layer below
// (SQLITE_IOERR_WRITE, or SQLITE_FULL when the disk is full), and the bytes
// it held are dropped, as those of a failed write are.
//
// Only for a file whose layer promises power-safe overwrite: otherwise
// SQLite pads each commit out to a sector and syncs in the middle of a
// frame, and gathering would not be worth the care.
//
// Thread-safety: none; one per open WAL file, used by its connection's
// thread, as SQLite uses the file.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>

namespace notesd::vfs {

// The most bytes kept before they go to the layer below: the most the
// system layer writes in one call (it keeps only the low 17 bits of a
// write's length, its largest being a 64 KiB page and its frame header; a
// longer write fails as a full disk). That is 31 frames of 4 KiB pages. The
// room is kept for as long as the file is open, once the first append has
// been gathered.
inline constexpr std::size_t kWalAppendBound = 0x1ffff;  // 128 KiB - 1

class WalAppends {
 public:
  WalAppends() = default;
  WalAppends(const WalAppends&) = delete;
  WalAppends& operator=(const WalAppends&) = delete;

  // Writes `amount` bytes at `offset` of the WAL open as `below`: kept, when
  // they continue the previous write, or through `below` at once (after
  // what was kept). Returns SQLITE_OK or the code of the write to `below`
  // that failed.
  int write(sqlite3_file* below, const void* bytes, int amount, sqlite3_int64 offset);

  // Hands whatever is kept to `below` in one write. Returns SQLITE_OK (also
  // when nothing is kept) or that write's code; the bytes go either way.
  int flush(sqlite3_file* below);

  bool holdsBytes() const { return used_ > 0; }

 private:
  std::unique_ptr<char[]> bytes_;  // kWalAppendBound bytes, once needed
  std::size_t used_ = 0;
  sqlite3_int64 start_ = 0;  // the file offset of bytes_[0]
  // Where the previous write ended; -1 after a failure, so that nothing
  // continues it.
  sqlite3_int64 next_ = -1;
  // The previous write was a frame header that marks a commit: the page
  // that continues it is the last of the commit.
  bool commit_page_next_ = false;
};

}  // namespace notesd::vfs
