/*
 * Works out how much spilled replies may take from two separate bounds: free disk space less a
 * reserve, asked afresh at each room() call, and a memory ceiling fixed once in the SpillRoom
 * constructor. The ceiling rests on numbers read from kernel text files, where text that does not
 * parse counts as no value. besideDatabase() writes plain fields that room() reads without a lock,
 * so it must come before other threads call room(). Ticker stands apart: one thread that sleeps on
 * a condition variable between calls of its function.
 */
#include "server/spill_room.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace notesd::server {
namespace {

// A limit this large is no limit (cgroup v1 writes "none" as about 2^63).
constexpr std::uint64_t kNoLimitAbove = std::uint64_t{1} << 60;

// The whole text must be one number once trailing newlines and spaces are gone: "4096\n" gives
// 4096, while "max\n", an empty text or a number past 64 bits gives none.
std::optional<std::uint64_t> decimal(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads to the end of the stream instead of asking for a size, as files under /proc report a size
// of 0.
std::optional<std::string> fileText(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> memTotal() {
  const std::optional<std::string> info = fileText("/proc/meminfo");
  if (!info) return std::nullopt;
  std::string_view rest = *info;
  constexpr std::string_view kKey = "MemTotal:";
  const std::size_t at = rest.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at + kKey.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t digits = rest.find_first_not_of("0123456789");
  const std::optional<std::uint64_t> kib = decimal(rest.substr(0, digits));
  if (!kib) return std::nullopt;
  // The kernel's "kB" here means 1024 bytes.
  return *kib * 1024;
}

}  // namespace

// The two bounds meet at 20 GiB: a 10 GiB file system keeps the 1 GiB floor, a 100 GiB one keeps 5
// GiB.
std::uint64_t diskReserve(std::uint64_t size, bool holds_database, std::uint64_t database_needs) {
  const std::uint64_t reserve = std::max(kDiskReserveFloor, size / kDiskReserveShare);
  return holds_database ? reserve + database_needs : reserve;
}

std::optional<std::uint64_t> cgroupMemoryLimit(std::string_view proc_cgroup,
                                               const std::string& root) {
  std::optional<std::uint64_t> limit;
  // The nearest limit of `file` from the cgroup `path` up to the root.
  const auto walk = [&](const std::string& hierarchy, std::string path, const char* file) {
    for (;;) {
      // An ancestor's limit binds its children too, so every level is read and the least kept; a
      // level without a readable file is passed over.
      if (const std::optional<std::string> text = fileText(hierarchy + path + "/" + file)) {
        const std::optional<std::uint64_t> value = decimal(*text);
        // cgroup v1 writes "no limit" as a number near 2^63.
        if (value && *value < kNoLimitAbove) limit = limit ? std::min(*limit, *value) : *value;
      }
      if (path == "/" || path.empty()) return;
      const std::size_t slash = path.rfind('/');
      // "/a/b" becomes "/a", then "/", which is still read before the walk ends.
      path.resize(slash == 0 ? 1 : slash);
    }
  };
  // Lines "0::/path" (the unified hierarchy) and "N:memory,...:/path" (the
  // version 1 memory hierarchy).
  while (!proc_cgroup.empty()) {
    const std::size_t end = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, end);
    // The line is taken off before any check, so each continue below moves on to the next one.
    proc_cgroup.remove_prefix(end == std::string_view::npos ? proc_cgroup.size() : end + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Only the first two colons split the line; a path with colons of its own stays whole.
    const std::string path(line.substr(second + 1));
    if (path.empty() || path.front() != '/') continue;
    if (controllers.empty()) {
      walk(root, path, "memory.max");
      continue;
    }
    std::string_view names = controllers;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      if (names.substr(0, comma) == "memory") {
        walk(root + "/memory", path, "memory.limit_in_bytes");
        break;
      }
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  }
  return limit;
}

std::optional<std::uint64_t> processMemoryLimit() {
  std::optional<std::uint64_t> limit;
  if (const std::optional<std::string> cgroup = fileText("/proc/self/cgroup")) {
    limit = cgroupMemoryLimit(*cgroup, "/sys/fs/cgroup");
  }
  const std::optional<std::uint64_t> total = memTotal();
  // A cgroup's limit may be set above what the machine has, so the smaller counts.
  if (limit && total) return std::min(*limit, *total);
  return limit ? limit : total;
}

SpillRoom::SpillRoom(std::string directory) : directory_(std::move(directory)) {
  struct statfs info {};
  if (::statfs(directory_.c_str(), &info) == 0 &&
      (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC)) {
    on_memory_ = true;
    // Without a known limit, nothing may spill onto memory.
    const std::optional<std::uint64_t> memory = processMemoryLimit();
    memory_ceiling_ = memory ? *memory / kMemoryShare : 0;
  }
}

void SpillRoom::besideDatabase(const std::string& database_file, std::uint64_t needs) {
  struct stat database {};
  struct stat directory {};
  // The file may not exist yet: its directory's device is the one.
  std::string probe = database_file;
  if (::stat(probe.c_str(), &database) != 0) {
    const std::size_t slash = probe.rfind('/');
    // "/data/notes.db" gives "/data", "/notes.db" gives "/", and a bare "notes.db" gives ".".
    probe = slash == std::string::npos ? "." : probe.substr(0, std::max<std::size_t>(slash, 1));
    if (::stat(probe.c_str(), &database) != 0) return;
  }
  if (::stat(directory_.c_str(), &directory) != 0) return;
  holds_database_ = database.st_dev == directory.st_dev;
  database_needs_ = needs;
}

std::uint64_t SpillRoom::room() const {
  struct statvfs info {};
  if (::statvfs(directory_.c_str(), &info) != 0) return 0;
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * unit;
  const std::uint64_t reserve = diskReserve(size, holds_database_, database_needs_);
  // Compared first because the unsigned difference would wrap: with 8 GiB free and 5 GiB reserved
  // the room is 3 GiB, with 9 GiB reserved it is 0.
  return free > reserve ? free - reserve : 0;
}

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> tick) {
  thread_ = std::jthread([this, period, tick = std::move(tick)] { run(period, tick); });
}

void Ticker::run(std::chrono::milliseconds period, const std::function<void()>& tick) {
  for (;;) {
    // Counted from the end of the last tick, so a slow tick delays the next and ticks never
    // overlap.
    const auto due = std::chrono::steady_clock::now() + period;
    {
      base::MutexLock lock(mutex_);
      // An early wake waits again for the same deadline.
      while (!stopping_ && stopped_.waitUntil(mutex_, due)) {
      }
      if (stopping_) return;
    }
    // Runs with the mutex released, so the destructor can set the flag meanwhile; its join then
    // waits for this call to return.
    tick();
  }
}

Ticker::~Ticker() {
  {
    base::MutexLock lock(mutex_);
    // Set under the mutex, so the thread cannot miss the notification between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  stopped_.notifyAll();
  thread_.join();
}

}  // namespace notesd::server
