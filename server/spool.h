// The memory ceiling of large replies. A reply body made of pieces (a
// listing) keeps its first kSpoolMemory bytes in memory and the rest in an
// unlinked temporary file, read back a piece at a time as the client takes
// it; so an unsent reply costs a connection about kSpoolMemory, however
// large it is and however slowly it is read.
// SpoolBudget (spool_budget.h) accounts for the files of all replies.
//
// Not thread-safe: a ReplySpool belongs to one reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "server/spool_budget.h"

namespace notesd::server {

// What ReplySpool::append answers when the body needs room that is not to
// be had now: the body is to be made again once it is. `size`: the bytes
// the body had reached, a bound below its whole size.
struct SpoolWait {
  std::uint64_t size = 0;
  // The body is not short of room but too long to make on a worker (a
  // spool made to hand such bodies off reached its file): a producer makes
  // it afresh.
  bool hand_off = false;
};

// The body of one reply: memory first, then its temporary file (or files,
// under a file-size limit). A body that needs a file takes a place of
// `budget` for it (null: no ceiling, memory only) and holds it to its end.
class ReplySpool {
 public:
  // `grant`: what was taken for it already (SpoolBudget::enter); `socket`:
  // its connection's, for the stall check (-1: none). `hand_off`: the body
  // is made on a worker, and one that needs a file is handed off (see
  // SpoolBudget::handOffSpills) instead of opening it.
  ReplySpool(SpoolBudget* budget, SpoolGrant grant, int socket = -1, bool hand_off = false);
  // `holds_place`: a place was taken for it already.
  ReplySpool(SpoolBudget* budget, bool holds_place)
      : ReplySpool(budget, SpoolGrant{0, false, holds_place}) {}
  ~ReplySpool();
  ReplySpool(const ReplySpool&) = delete;
  ReplySpool& operator=(const ReplySpool&) = delete;

  // Appends bytes: to memory up to kSpoolMemory, then to the file (opened
  // on the first byte that goes there). Without a file to be had, a body of
  // at most kHeldReplyBound goes on in memory; otherwise, or when the file
  // has no room to grow or fails a write, answers the wait (and the body is
  // to be dropped). Nothing: every byte was kept.
  [[nodiscard]] std::optional<SpoolWait> append(std::string_view bytes);
  // As append, but the first bytes of the body, when memory holds them
  // all, are taken out of `bytes` (left empty) instead of copied.
  [[nodiscard]] std::optional<SpoolWait> appendTaken(std::string& bytes);
  // The body is complete: room set aside and not used, and the producer's
  // turn, go back.
  void madeWhole();
  // Appends `count` bytes from `offset` on to `out`. Throws
  // std::runtime_error when the file cannot be read back.
  void read(std::uint64_t offset, std::size_t count, std::string& out);
  // Memory before `offset` is no longer needed (it has been sent).
  void sentUpTo(std::uint64_t offset);

  std::uint64_t size() const { return size_; }
  bool hasFile() const { return !files_.empty(); }
  std::size_t files() const { return files_.size(); }
  // The first bytes, as many as memory holds (for content detection).
  std::string_view head() const { return memory_; }
  // Gives the place back early: the body ended without a file.
  void dropPlace();
  // The whole body, when it is all in memory (no file, nothing sent yet);
  // the spool is empty afterwards.
  std::string takeMemory();

 private:
  struct File {
    base::UniqueFd fd;
    std::uint64_t size = 0;
    // Bytes sent to the disk and dropped from the cache, and sent to the
    // client and dropped.
    std::uint64_t written_back = 0;
    std::uint64_t dropped = 0;
  };
  // A file to write the next bytes to, with room for at least one byte
  // under the file-size limit; false when none is to be had.
  bool openFile();
  // A further file once the last is full under the file-size limit.
  bool nextFile();
  std::optional<SpoolWait> appendToFiles(std::string_view bytes);
  // Holds `bytes` in memory after the head, or answers the wait.
  std::optional<SpoolWait> holdInMemory(std::string_view bytes);
  // Keeps the file's pages out of the page cache, which a memory cgroup
  // charges to the service: bytes wait on the disk, not in memory.
  static void releaseCache(File& file);
  static constexpr std::uint64_t kCacheStep = 1 << 20;

  SpoolBudget* budget_;
  bool hand_off_;
  std::size_t places_held_ = 0;
  std::uint64_t reserved_ = 0;
  bool producing_ = false;
  std::string memory_;
  // Bytes kept in memory, counted from the start: memory_ may have been
  // freed once they were sent.
  std::uint64_t memory_size_ = 0;
  bool memory_freed_ = false;
  std::vector<File> files_;
  std::uint64_t file_bytes_ = 0;
  // Bytes after the head, held in memory because no file could be had.
  std::string tail_;
  // Bytes of the memory allowance taken for tail_.
  std::uint64_t held_ = 0;
  std::uint64_t size_ = 0;
  SpoolBudget::Watched watched_;
  bool watching_ = false;
};

}  // namespace notesd::server
