#include "server/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/error_text.h"

namespace notesd::server {
namespace {

bool writableDirectory(const char* path) {
  struct stat info {};
  return path != nullptr && *path != '\0' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
}

// An unlinked file in `directory`, open for reading and writing.
base::UniqueFd unlinkedFile(const std::string& directory) {
  base::UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // No O_TMPFILE on this file system: a named file, unlinked at once.
  std::string name = directory + "/notesd-reply-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd.reset(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.valid()) ::unlink(path.data());
  return fd;
}

bool writeWhole(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace

std::string temporaryDirectory() {
  for (const char* variable : {"SQLITE_TMPDIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (writableDirectory(value)) return value;
  }
  for (const char* path : {"/var/tmp", "/usr/tmp", "/tmp"}) {
    if (writableDirectory(path)) return path;
  }
  return ".";
}

SpoolBudget::SpoolBudget(std::string directory, std::uint64_t ceiling, Room room)
    : directory_(std::move(directory)), ceiling_(ceiling), room_(std::move(room)) {}

bool SpoolBudget::fits(std::size_t places) const {
  if (bytes_.load() >= ceiling_) return false;
  // The first place needs no look at the descriptors: should its file not
  // open, its bytes stay in memory.
  if (places == 0 || !room_) return true;
  return places < room_();
}

bool SpoolBudget::tryEnter() {
  // Those who wait go first.
  if (waiting_.load() != 0) return false;
  std::size_t places = places_.load();
  while (fits(places)) {
    if (places_.compare_exchange_weak(places, places + 1)) return true;
  }
  return false;
}

bool SpoolBudget::enter(std::function<void()> granted) {
  if (tryEnter()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(std::move(granted));
    waiting_.fetch_add(1);
  }
  // Room may have come free between the look and the queueing, given back
  // by someone who saw no one waiting yet: look again.
  grantWaiting();
  return false;
}

void SpoolBudget::leave() {
  places_.fetch_sub(1);
  if (waiting_.load() != 0) grantWaiting();
}

void SpoolBudget::charge(std::uint64_t bytes) { bytes_.fetch_add(bytes); }

void SpoolBudget::credit(std::uint64_t bytes) {
  std::uint64_t held = bytes_.load();
  while (!bytes_.compare_exchange_weak(held, held - std::min(bytes, held))) {
  }
  if (waiting_.load() != 0) grantWaiting();
}

void SpoolBudget::recheck() {
  if (waiting_.load() != 0) grantWaiting();
}

void SpoolBudget::grantWaiting() {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!waiters_.empty()) {
      std::size_t places = places_.load();
      if (!fits(places)) break;
      if (!places_.compare_exchange_weak(places, places + 1)) continue;
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      waiting_.fetch_sub(1);
    }
  }
  for (const std::function<void()>& grant : granted) grant();
}

std::size_t SpoolBudget::places() const { return places_.load(); }

std::uint64_t SpoolBudget::bytes() const { return bytes_.load(); }

std::size_t SpoolBudget::waiting() const { return waiting_.load(); }

ReplySpool::~ReplySpool() {
  if (budget_ == nullptr) return;
  const bool had_file = file_.valid();
  file_.reset();
  if (had_file) budget_->credit(file_size_);
  if (holds_place_) budget_->leave();
}

void ReplySpool::dropPlace() {
  if (budget_ == nullptr || !holds_place_ || file_.valid()) return;
  holds_place_ = false;
  budget_->leave();
}

std::string ReplySpool::takeMemory() {
  std::string whole = std::move(memory_);
  whole.append(tail_);
  memory_.clear();
  tail_.clear();
  memory_size_ = 0;
  size_ = 0;
  return whole;
}

bool ReplySpool::openFile() {
  if (file_failed_ || file_.valid() || budget_ == nullptr) return false;
  if (!holds_place_) {
    if (!budget_->tryEnter()) throw SpoolWait();
    holds_place_ = true;
  }
  file_ = unlinkedFile(budget_->directory());
  file_failed_ = !file_.valid();
  return file_.valid();
}

void ReplySpool::appendTaken(std::string& bytes) {
  if (size_ != 0 || bytes.size() > kSpoolMemory) {
    append(bytes);
    return;
  }
  memory_.clear();
  memory_.swap(bytes);
  memory_size_ = memory_.size();
  size_ = memory_.size();
}

void ReplySpool::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!file_.valid() && memory_size_ < kSpoolMemory) {
    const std::size_t taken = std::min(bytes.size(), kSpoolMemory - memory_.size());
    memory_.append(bytes.substr(0, taken));
    memory_size_ += taken;
    size_ += taken;
    bytes.remove_prefix(taken);
    if (bytes.empty()) return;
  }
  if (tail_.empty() && !file_failed_ && (file_.valid() || openFile())) {
    if (writeWhole(file_.get(), bytes, file_size_)) {
      file_size_ += bytes.size();
      size_ += bytes.size();
      budget_->charge(bytes.size());
      releaseCache();
      return;
    }
    // A full disk, say: what the file holds stays there, and the file takes
    // nothing more.
    file_failed_ = true;
  }
  // No file to be had: the bytes stay in memory, after the file's if any.
  tail_.append(bytes);
  size_ += bytes.size();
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
    const std::uint64_t in_file = offset - memory_size_;
    if (in_file < file_size_) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, file_size_ - in_file));
      const std::size_t at = out.size();
      out.resize(at + n);
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r =
            ::pread(file_.get(), out.data() + at + got, n - got, static_cast<off_t>(in_file + got));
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
    const std::uint64_t in_tail = in_file - file_size_;
    if (in_tail >= tail_.size()) throw std::runtime_error("reply spool: read past the end");
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, tail_.size() - in_tail));
    out.append(tail_, static_cast<std::size_t>(in_tail), n);
    offset += n;
    count -= n;
  }
}

void ReplySpool::releaseCache() {
  // Each kCacheStep written: the step just written starts its way to the
  // disk, and the one before (written back meanwhile, as a rule) leaves
  // the page cache. A dirty page stays; nothing here waits for the disk.
  while (file_size_ - written_back_ >= 2 * kCacheStep) {
    const auto from = static_cast<off_t>(written_back_);
    (void)::sync_file_range(file_.get(), from + static_cast<off_t>(kCacheStep), kCacheStep,
                            SYNC_FILE_RANGE_WRITE);
    (void)::posix_fadvise(file_.get(), from, kCacheStep, POSIX_FADV_DONTNEED);
    written_back_ += kCacheStep;
  }
}

void ReplySpool::sentUpTo(std::uint64_t offset) {
  if (!memory_freed_ && offset >= memory_size_ && memory_size_ > 0) {
    std::string().swap(memory_);
    memory_freed_ = true;
  }
  // What has been sent leaves the page cache too, a step at a time.
  if (file_.valid() && offset > memory_size_) {
    const std::uint64_t in_file = offset - memory_size_;
    if (in_file - dropped_ >= kCacheStep) {
      (void)::posix_fadvise(file_.get(), static_cast<off_t>(dropped_),
                            static_cast<off_t>(in_file - dropped_), POSIX_FADV_DONTNEED);
      dropped_ = in_file;
    }
  }
}

}  // namespace notesd::server
