#include "server/spool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "base/error_text.h"

namespace notesd::server {
namespace {

// An unlinked file in `directory`, open for reading and writing.
base::UniqueFd unlinkedFile(const std::string& directory) {
  base::UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // No O_TMPFILE on this file system: a named file, unlinked at once.
  std::string name = directory + "/notesd-reply-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd.reset(::mkostemp(path.data(), O_CLOEXEC));
  // One that keeps its name would outlive the process: it is not used, and
  // the reply goes on as when no file can be had.
  if (fd.valid() && ::unlink(path.data()) != 0) fd.reset();
  return fd;
}

// Writes as much of `bytes` at `offset` as the file takes; errno tells why
// when it took less.
std::size_t writeSome(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  return done;
}

// The most bytes one file may hold (RLIMIT_FSIZE): asked at each write, as
// an operator may change the limit of the running process.
std::uint64_t fileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

ReplySpool::ReplySpool(SpoolBudget* budget, SpoolGrant grant, int socket, bool hand_off)
    : budget_(budget),
      hand_off_(budget != nullptr && hand_off),
      places_held_(budget != nullptr && grant.place ? 1 : 0),
      reserved_(budget != nullptr ? grant.reserved : 0),
      producing_(budget != nullptr && grant.producing) {
  watched_.socket = socket;
}

ReplySpool::~ReplySpool() {
  if (budget_ == nullptr) return;
  if (watching_) budget_->unwatch(watched_);
  files_.clear();
  if (file_bytes_ > 0) budget_->credit(file_bytes_);
  madeWhole();
  if (held_ > 0) budget_->releaseMemory(held_);
  for (; places_held_ > 0; --places_held_) budget_->leave();
}

void ReplySpool::madeWhole() {
  if (budget_ == nullptr) return;
  if (reserved_ > 0) budget_->unreserve(reserved_);
  reserved_ = 0;
  if (producing_) budget_->doneProducing();
  producing_ = false;
}

void ReplySpool::dropPlace() {
  if (budget_ == nullptr || places_held_ == 0 || !files_.empty()) return;
  places_held_ = 0;
  budget_->leave();
}

std::string ReplySpool::takeMemory() {
  std::string whole = std::move(memory_);
  whole.append(tail_);
  memory_.clear();
  tail_.clear();
  memory_size_ = 0;
  size_ = 0;
  if (budget_ != nullptr && held_ > 0) budget_->releaseMemory(held_);
  held_ = 0;
  return whole;
}

bool ReplySpool::openFile() {
  if (budget_ == nullptr) return false;
  if (places_held_ == 0) {
    if (!budget_->tryEnter()) return false;
    places_held_ = 1;
  }
  const auto give_back = [this] {
    budget_->leave();
    places_held_ = 0;
  };
  if (!producing_) {
    if (!budget_->tryProduce()) {
      give_back();
      return false;
    }
    producing_ = true;
  }
  File file;
  file.fd = unlinkedFile(budget_->directory());
  if (!file.fd.valid()) {
    // A read-only or full directory, say: no file until room comes.
    budget_->fileFailed();
    give_back();
    return false;
  }
  files_.push_back(std::move(file));
  if (!watching_) {
    budget_->watch(watched_);
    watching_ = true;
  }
  return true;
}

bool ReplySpool::nextFile() {
  if (!budget_->tryExtraPlace()) return false;
  ++places_held_;
  File file;
  file.fd = unlinkedFile(budget_->directory());
  if (!file.fd.valid()) {
    budget_->fileFailed();
    return false;
  }
  files_.push_back(std::move(file));
  return true;
}

std::optional<SpoolWait> ReplySpool::appendTaken(std::string& bytes) {
  if (size_ != 0 || bytes.size() > kSpoolMemory) return append(bytes);
  memory_.clear();
  memory_.swap(bytes);
  memory_size_ = memory_.size();
  size_ = memory_.size();
  return std::nullopt;
}

std::optional<SpoolWait> ReplySpool::append(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  if (files_.empty() && tail_.empty() && memory_size_ < kSpoolMemory) {
    const std::size_t taken = std::min(bytes.size(), kSpoolMemory - memory_.size());
    memory_.append(bytes.substr(0, taken));
    memory_size_ += taken;
    size_ += taken;
    bytes.remove_prefix(taken);
    if (bytes.empty()) return std::nullopt;
  }
  // Past memory the body is long: its worker hands it off, so that the
  // worker's other connections do not wait for it.
  if (hand_off_ && files_.empty() && tail_.empty()) {
    return SpoolWait{size_ + bytes.size(), true};
  }
  if (!tail_.empty() || (files_.empty() && !openFile())) return holdInMemory(bytes);
  return appendToFiles(bytes);
}

std::optional<SpoolWait> ReplySpool::holdInMemory(std::string_view bytes) {
  if (budget_ != nullptr) {
    if (size_ + bytes.size() > kHeldReplyBound || !budget_->holdInMemory(bytes.size())) {
      return SpoolWait{size_ + bytes.size()};
    }
    held_ += bytes.size();
    watched_.held.store(file_bytes_ + held_);
    if (!watching_) {
      budget_->watch(watched_);
      watching_ = true;
    }
  }
  tail_.append(bytes);
  size_ += bytes.size();
  return std::nullopt;
}

std::optional<SpoolWait> ReplySpool::appendToFiles(std::string_view bytes) {
  while (!bytes.empty()) {
    File& file = files_.back();
    const std::uint64_t limit = fileSizeLimit();
    if (file.size >= limit) {
      if (!nextFile()) return SpoolWait{size_ + bytes.size()};
      continue;
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - file.size));
    const std::uint64_t covered = std::min<std::uint64_t>(count, reserved_);
    if (!budget_->grow(count, covered, file_bytes_)) return SpoolWait{size_ + bytes.size()};
    reserved_ -= covered;
    const std::size_t written = writeSome(file.fd.get(), bytes.substr(0, count), file.size);
    const int error = errno;
    file.size += written;
    file_bytes_ += written;
    size_ += written;
    bytes.remove_prefix(written);
    watched_.held.store(file_bytes_ + held_);
    if (written < count) {
      budget_->credit(count - written);
      if (error == EFBIG) {
        // The limit is lower than it said: this file is full.
        if (!nextFile()) return SpoolWait{size_ + bytes.size()};
        continue;
      }
      // A full disk or a failing one: the body waits for room.
      budget_->fileFailed();
      return SpoolWait{size_ + bytes.size()};
    }
    releaseCache(file);
  }
  return std::nullopt;
}

void ReplySpool::read(std::uint64_t offset, std::size_t count, std::string& out) {
  while (count > 0) {
    if (offset < memory_size_) {
      if (memory_freed_) throw std::runtime_error("reply spool: memory read after it was freed");
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, memory_size_ - offset));
      out.append(memory_, static_cast<std::size_t>(offset), n);
      offset += n;
      count -= n;
      continue;
    }
    std::uint64_t in_files = offset - memory_size_;
    if (in_files < file_bytes_) {
      std::size_t index = 0;
      while (in_files >= files_[index].size) in_files -= files_[index++].size;
      const File& file = files_[index];
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, file.size - in_files));
      const std::size_t at = out.size();
      out.resize(at + n);
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(file.fd.get(), out.data() + at + got, n - got,
                                  static_cast<off_t>(in_files + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          out.resize(at);
          throw std::runtime_error("reply spool: " + base::errorText(r < 0 ? errno : EIO));
        }
        got += static_cast<std::size_t>(r);
      }
      offset += n;
      count -= n;
      continue;
    }
    const std::uint64_t in_tail = offset - memory_size_ - file_bytes_;
    if (in_tail >= tail_.size()) throw std::runtime_error("reply spool: read past the end");
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, tail_.size() - in_tail));
    out.append(tail_, static_cast<std::size_t>(in_tail), n);
    offset += n;
    count -= n;
  }
}

void ReplySpool::releaseCache(File& file) {
  // Each kCacheStep written: the step just written starts its way to the
  // disk, and the one before (written back meanwhile, as a rule) leaves
  // the page cache. A dirty page stays; nothing here waits for the disk.
  while (file.size - file.written_back >= 2 * kCacheStep) {
    const auto from = static_cast<off_t>(file.written_back);
    (void)::sync_file_range(file.fd.get(), from + static_cast<off_t>(kCacheStep), kCacheStep,
                            SYNC_FILE_RANGE_WRITE);
    (void)::posix_fadvise(file.fd.get(), from, kCacheStep, POSIX_FADV_DONTNEED);
    file.written_back += kCacheStep;
  }
}

void ReplySpool::sentUpTo(std::uint64_t offset) {
  watched_.sent.store(offset);
  if (!memory_freed_ && offset >= memory_size_ && memory_size_ > 0) {
    std::string().swap(memory_);
    memory_freed_ = true;
  }
  // What has been sent leaves the page cache too, a step at a time.
  if (offset <= memory_size_) return;
  std::uint64_t in_files = offset - memory_size_;
  for (File& file : files_) {
    const std::uint64_t sent = std::min(in_files, file.size);
    if (sent > file.dropped && (sent - file.dropped >= kCacheStep || sent == file.size)) {
      (void)::posix_fadvise(file.fd.get(), static_cast<off_t>(file.dropped),
                            static_cast<off_t>(sent - file.dropped), POSIX_FADV_DONTNEED);
      file.dropped = sent;
    }
    if (in_files <= file.size) break;
    in_files -= file.size;
  }
}

}  // namespace notesd::server
