// Spill room: how much the file system under the replies' temporary files
// may take, so a reply's spilled bytes never fill what others need. The
// directory's file system keeps a reserve (kDiskReserveFloor, or a
// kDiskReserveShare of its size, whichever is more) and, when it also holds
// the database, what the database may need on top (its WAL at its bound and
// some growth). Where the directory is memory (tmpfs, ramfs), spilled bytes
// are memory too: they may hold at most a kMemoryShare of what the process
// may use (its cgroup's memory.max, else the machine's MemTotal).
//
// Thread-safe once set up: room() reads the file system each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace notesd::server {

// Kept free on the temporary directory's file system, whichever is more.
inline constexpr std::uint64_t kDiskReserveFloor = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint64_t kDiskReserveShare = 20;                      // 1/20: 5 %
// Spilled bytes on a memory file system: at most this fraction (1/8) of the
// memory the process may use.
inline constexpr std::uint64_t kMemoryShare = 8;

// The reserve of a file system of `size` bytes; `database_needs` added when
// it holds the database too.
std::uint64_t diskReserve(std::uint64_t size, bool holds_database, std::uint64_t database_needs);

// The memory limit of the cgroups named by `proc_cgroup` (the text of
// /proc/self/cgroup) under `root` (/sys/fs/cgroup): the least memory.max
// (cgroup v2) or memory/.../memory.limit_in_bytes (v1) from the cgroup
// itself up to the root. None when no limit is set or the files cannot be
// read (the hierarchy is not mounted).
std::optional<std::uint64_t> cgroupMemoryLimit(std::string_view proc_cgroup,
                                               const std::string& root);
// The memory this process may use: its cgroup's limit, else MemTotal, else
// none.
std::optional<std::uint64_t> processMemoryLimit();

class SpillRoom {
 public:
  // Nothing is reserved for the database until besideDatabase().
  explicit SpillRoom(std::string directory);

  const std::string& directory() const { return directory_; }

  // When `database_file`'s file system is the directory's (same device),
  // its reserve also holds `needs` bytes for the database. Before serving.
  void besideDatabase(const std::string& database_file, std::uint64_t needs);

  // Bytes the directory's file system may take now beyond its reserve (0
  // when it cannot be asked).
  std::uint64_t room() const;
  // The most spilled bytes may hold together: a share of the process's
  // memory on a memory file system, else no bound (UINT64_MAX).
  std::uint64_t memoryCeiling() const { return memory_ceiling_; }
  bool onMemory() const { return on_memory_; }
  bool holdsDatabase() const { return holds_database_; }

 private:
  std::string directory_;
  bool on_memory_ = false;
  std::uint64_t memory_ceiling_ = UINT64_MAX;
  bool holds_database_ = false;
  std::uint64_t database_needs_ = 0;
};

// Calls a function every period on a thread of its own, from construction
// until destruction (which stops and joins it).
class Ticker {
 public:
  Ticker(std::chrono::milliseconds period, std::function<void()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  void run(std::chrono::milliseconds period, const std::function<void()>& tick) EXCLUDES(mutex_);

  base::Mutex mutex_;
  base::CondVar stopped_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::jthread thread_;
};

}  // namespace notesd::server
