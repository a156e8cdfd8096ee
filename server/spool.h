// The memory ceiling of large replies. A reply body made of pieces (a
// listing) keeps its first kSpoolMemory bytes in memory and the rest in an
// unlinked temporary file, read back a piece at a time as the client takes
// it; so an unsent reply costs a connection about kSpoolMemory, however
// large it is and however slowly it is read.
//
// SpoolBudget is the server's account of those files: how many are open and
// how many bytes they hold together. A reply takes a place before its body
// is made; the place stands for the descriptor its file may need, and is
// given back once the body is made without a file or its file is closed. A
// place is granted while the files hold less than the ceiling and a
// descriptor is free for it; otherwise the reply waits, in order of arrival,
// until bytes or descriptors are freed. A body larger than the ceiling still
// goes out, alone.
//
// Thread-safe: a SpoolBudget serves every worker at once; a ReplySpool
// belongs to one reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace notesd::server {

// Bytes of a reply kept in memory; the rest goes to its temporary file.
inline constexpr std::size_t kSpoolMemory = 256 * 1024;
// Bytes all temporary files of replies may hold together before new replies
// wait for room.
inline constexpr std::uint64_t kSpoolCeiling = std::uint64_t{1} << 30;

// The directory SQLite would put its own temporary files in: SQLITE_TMPDIR,
// else TMPDIR, else the first of /var/tmp, /usr/tmp, /tmp that is a
// writable directory, else the working directory.
std::string temporaryDirectory();

class SpoolBudget {
 public:
  // Descriptors free now for temporary files, the places aside (the server
  // counts what its sockets and the store hold). Called often, at times
  // under the budget's lock: it must be cheap and take no lock itself.
  using Room = std::function<std::size_t()>;

  SpoolBudget(std::string directory, std::uint64_t ceiling, Room room);
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  const std::string& directory() const { return directory_; }

  // Takes a place when one is to be had now and no one waits before.
  bool tryEnter();
  // Takes a place when one is to be had now and no one waits before: true.
  // Otherwise false, and `granted` is called later, on the thread that
  // freed room, once a place has been taken on the caller's behalf.
  bool enter(std::function<void()> granted);
  // Gives a place back.
  void leave();
  // Bytes written to, and freed with, temporary files.
  void charge(std::uint64_t bytes);
  void credit(std::uint64_t bytes);
  // Looks again whether waiting replies fit (descriptors were freed).
  void recheck();

  // Places taken now (each may hold a descriptor), and bytes held now.
  std::size_t places() const;
  std::uint64_t bytes() const;
  std::size_t waiting() const;

 private:
  // Whether one more place fits beside `places` taken.
  bool fits(std::size_t places) const;
  void grantWaiting();

  const std::string directory_;
  const std::uint64_t ceiling_;
  const Room room_;

  // A place is taken and given back without the lock; the lock guards the
  // queue of waiters, whose length `waiting_` shows to those who give back.
  std::atomic<std::size_t> places_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mutex_;  // guards waiters_
  std::deque<std::function<void()>> waiters_;
};

// Thrown by ReplySpool::append when the body needs a file and the budget has
// no place for one now: the body is to be made again once a place is had.
struct SpoolWait : std::exception {
  const char* what() const noexcept override { return "reply spool: waits for a place"; }
};

// The body of one reply: memory first, then its temporary file. A body that
// needs a file takes a place of `budget` for it (null: no ceiling, memory
// only) and holds it to its end.
class ReplySpool {
 public:
  // `holds_place`: a place was taken for it already (SpoolBudget::enter).
  ReplySpool(SpoolBudget* budget, bool holds_place)
      : budget_(budget), holds_place_(budget != nullptr && holds_place) {}
  ~ReplySpool();
  ReplySpool(const ReplySpool&) = delete;
  ReplySpool& operator=(const ReplySpool&) = delete;

  // Appends bytes: to memory up to kSpoolMemory, then to the file (opened
  // on the first byte that goes there, once a place is had: throws
  // SpoolWait when none is). Should the file fail to open or to take a
  // write, the bytes stay in memory: the reply is sent all the same.
  void append(std::string_view bytes);
  // As append, but the first bytes of the body, when memory holds them
  // all, are taken out of `bytes` (left empty) instead of copied.
  void appendTaken(std::string& bytes);
  // Appends `count` bytes from `offset` on to `out`. Throws
  // std::runtime_error when the file cannot be read back.
  void read(std::uint64_t offset, std::size_t count, std::string& out);
  // Memory before `offset` is no longer needed (it has been sent).
  void sentUpTo(std::uint64_t offset);

  std::uint64_t size() const { return size_; }
  bool hasFile() const { return file_.valid(); }
  // The first bytes, as many as memory holds (for content detection).
  std::string_view head() const { return memory_; }
  // Gives the place back early: the body ended without a file.
  void dropPlace();
  // The whole body, when it is all in memory (no file, nothing sent yet);
  // the spool is empty afterwards.
  std::string takeMemory();

 private:
  bool openFile();
  // Keeps the file's pages out of the page cache, which a memory cgroup
  // charges to the service: bytes wait on the disk, not in memory.
  void releaseCache();
  static constexpr std::uint64_t kCacheStep = 1 << 20;

  SpoolBudget* budget_;
  bool holds_place_;
  std::string memory_;
  // Bytes kept in memory, counted from the start: memory_ may have been
  // freed once they were sent, or grown past kSpoolMemory when the file
  // failed.
  std::uint64_t memory_size_ = 0;
  bool memory_freed_ = false;
  base::UniqueFd file_;
  std::uint64_t file_size_ = 0;
  // Bytes of the file sent to the disk and dropped from the cache, and sent
  // to the client and dropped.
  std::uint64_t written_back_ = 0;
  std::uint64_t dropped_ = 0;
  // Bytes after the file's, held in memory because the file could not be
  // had or failed a write.
  std::string tail_;
  std::uint64_t size_ = 0;
  bool file_failed_ = false;
};

}  // namespace notesd::server
