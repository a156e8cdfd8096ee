#include "notes/file_check.h"

#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/status.h"
#include "notes/store_connection.h"
#include "vfs/wal_index.h"

namespace notesd::notes {
namespace {

// The WAL index's checkpoint lock, among its shared-memory locks (the write
// lock is 0).
constexpr int kCheckpointLock = 1;

constexpr unsigned char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                      'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// A word of the WAL index kept in big-endian order (the salts), as a
// number.
std::uint32_t bigEndianWord(std::uint32_t word) {
  unsigned char bytes[4];
  std::memcpy(bytes, &word, sizeof bytes);
  return bigEndian32(bytes);
}

// The page size the header gives (two bytes at 16; 1 stands for 65536).
std::uint32_t headerPageSize(const unsigned char* header) {
  const std::uint32_t size = (std::uint32_t{header[16]} << 8) | header[17];
  return size == 1 ? 65536 : size;
}

sqlite3_file* mainFile(sqlite3* connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
    return nullptr;
  }
  return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

}  // namespace

FileCheck::FileCheck(std::string failure_text) : failure_text_(std::move(failure_text)) {}

std::optional<FileCheck::Look> FileCheck::look(sqlite3_file* file, const char* path,
                                               base::Status& failed) {
  const std::optional<vfs::WalIndexHeader> index = vfs::walIndexHeader(file);
  const std::optional<std::uint32_t> backfill = vfs::walBackfill(file);
  if (!index || !backfill) return std::nullopt;
  Look seen;
  // The index header's fields, as SQLite lays them out: the page size in
  // the upper half of the fourth word (1 for 65536), then the last frame
  // and the database's size in pages; the salts in words 8 and 9.
  std::uint16_t page_size = 0;
  std::memcpy(&page_size, reinterpret_cast<const unsigned char*>(index->words.data()) + 14,
              sizeof page_size);
  seen.page_size = page_size == 1 ? 65536 : page_size;
  seen.last_frame = index->words[4];
  seen.pages = index->words[5];
  seen.salts[0] = index->words[8];
  seen.salts[1] = index->words[9];
  seen.backfill = *backfill;
  // By the file's own descriptor (a read call: the layer maps nothing for
  // its file layer), so a file cut short reads short instead of faulting.
  // A short read fills the rest with zeros.
  const int rc =
      file->pMethods->xRead(file, seen.header.data(), static_cast<int>(seen.header.size()), 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
    failed = sqliteFailure(nullptr, rc);
    return std::nullopt;
  }
  // The size by the path: FileIdentity has just found it naming
  // the open file, and should it name another by now, that one differs.
  struct stat info {};
  seen.size = ::stat(path, &info) == 0 ? info.st_size : -1;
  return seen;
}

// Whether a checkpoint may have copied pages into the file since `before`.
// Every checkpoint that copies anything raises the count of frames copied
// back; the WAL starts again (its first salt one higher, the count back to
// 0) only at a write after a checkpoint copied all of it. So with the same
// salts, only a changed count says so; after one start, with nothing
// copied since, only frames added after `before` and copied back before the
// start could have (unknown here: a checkpoint of the store's own is
// flagged on `before`; one of another process, between two of the store's
// batches, is taken for none). A WAL whose salts are still 0 was never
// written: the first write gives it new ones, and a WAL made anew follows
// the close of every connection of every process, which copies it back.
bool FileCheck::checkpointedSince(const Look& before, const Look& now) {
  const bool fresh_now = now.salts[0] == 0 && now.salts[1] == 0;
  const bool fresh_before = before.salts[0] == 0 && before.salts[1] == 0;
  if (fresh_now) return true;
  if (now.salts[0] == before.salts[0] && now.salts[1] == before.salts[1]) {
    return now.backfill != before.backfill;
  }
  const bool one_start =
      fresh_before || bigEndianWord(now.salts[0]) == bigEndianWord(before.salts[0]) + 1;
  const bool all_copied_before = before.backfill == before.last_frame;
  return !(one_start && all_copied_before && now.backfill == 0 && !before.checkpoint_follows);
}

FileCheck::Verdict FileCheck::judge(const Look& now) {
  if (last_ && !checkpointedSince(*last_, now)) {
    // Nothing of SQLite's wrote to the file.
    const Look& before = *last_;
    if (written_ || now.size != before.size || now.header != before.header) {
      return Verdict::kReplaced;
    }
  } else if (now.backfill == now.last_frame) {
    // A checkpoint since (or the first look). When it copied the whole WAL
    // back, SQLite also cut or grew the file to the database's size: the
    // WAL index's, or for a WAL not yet written the header's, which is
    // valid while the number beside it matches the change counter.
    const unsigned char* header = now.header.data();
    const bool counted = bigEndian32(header + 24) == bigEndian32(header + 92);
    const std::uint32_t header_pages = bigEndian32(header + 28);
    const std::uint32_t page_size = now.pages > 0 ? now.page_size : headerPageSize(header);
    const std::uint32_t pages = now.pages > 0 ? now.pages : (counted ? header_pages : 0);
    if (pages > 0 &&
        (std::memcmp(header, kMagic, sizeof kMagic) != 0 || headerPageSize(header) != page_size ||
         now.size != sqlite3_int64{pages} * page_size || (counted && header_pages != pages))) {
      return Verdict::kReplaced;
    }
  }
  last_ = now;
  written_ = false;
  return Verdict::kSame;
}

void FileCheck::readWatch(const char* path) {
  if (!watch_tried_) {
    watch_tried_ = true;
    // The watch follows the file the path names now (FileIdentity has just
    // found it the open one), wherever it is moved.
    base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.valid() && ::inotify_add_watch(fd.get(), path, IN_MODIFY) >= 0) watch_ = std::move(fd);
    return;
  }
  if (!watch_.valid()) return;
  // Any event is a write (or the queue's overflow, or the watch gone with
  // the file): their contents do not matter.
  alignas(inotify_event) char events[4096];
  while (::read(watch_.get(), events, sizeof events) > 0) written_ = true;
}

base::Status FileCheck::judgeLocked(sqlite3_file* file, const char* path) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(StoreConnection::kBusyTimeoutMs);
  int rc = SQLITE_BUSY;
  for (;;) {
    rc = file->pMethods->xShmLock(file, kCheckpointLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) break;
    // Another process's checkpoint is copying the WAL back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (rc != SQLITE_OK) return sqliteFailure(nullptr, rc);
  base::Status failed;
  const std::optional<Look> now = look(file, path, failed);
  readWatch(path);
  (void)file->pMethods->xShmLock(file, kCheckpointLock, 1,
                                 SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
  if (!failed.ok()) return failed;
  if (now && judge(*now) == Verdict::kReplaced) {
    return base::Status::failure(base::StatusCode::kFileReplaced, failure_text_);
  }
  return base::Status::success();
}

base::Status FileCheck::check(sqlite3* connection) { return checkNow(connection, true); }

base::Status FileCheck::checkAfterCommit(sqlite3* connection) {
  return checkNow(connection, false);
}

base::Status FileCheck::checkNow(sqlite3* connection, bool checkpoint_may_follow) {
  sqlite3_file* file = mainFile(connection);
  const char* path = sqlite3_db_filename(connection, "main");
  if (file == nullptr || path == nullptr || *path == '\0') return base::Status::success();
  base::Status failed;
  // The checkpoint state first, then the writes: a write seen before its
  // checkpoint is counted is looked at again under the checkpoint lock.
  const std::optional<Look> now = look(file, path, failed);
  readWatch(path);
  if (!failed.ok()) return failed;
  // Outside WAL mode (or before this connection mapped the WAL index, or
  // while another process writes its header) there is nothing to judge by.
  // The last look stays: the file cannot leave WAL mode while a connection
  // of the store has it open, and a WAL made anew has new salts.
  base::Status judged =
      !now || judge(*now) == Verdict::kSame ? base::Status::success() : judgeLocked(file, path);
  // Outside a write transaction the caller checkpoints next.
  if (judged.ok() && last_ && checkpoint_may_follow && sqlite3_get_autocommit(connection) != 0) {
    last_->checkpoint_follows = true;
  }
  return judged;
}

}  // namespace notesd::notes
