#include "server/spool.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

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

std::uint64_t less(std::atomic<std::uint64_t>& value, std::uint64_t bytes) {
  std::uint64_t held = value.load();
  while (!value.compare_exchange_weak(held, held - std::min(bytes, held))) {
  }
  return held - std::min(bytes, held);
}

std::int64_t ticksOf(SpoolBudget::Clock::time_point at) {
  // Never 0, which means "no trouble".
  return std::max<std::int64_t>(1, at.time_since_epoch().count());
}

// Closes a stalled reply's connection from outside its worker: the worker
// that next takes it finds it failed and closes it, which frees its room.
// Reset, not a goodbye: the bytes the client never took go at once.
void shutStalled(int socket) {
  if (socket < 0) return;
  const linger reset{1, 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  (void)::shutdown(socket, SHUT_RDWR);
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

SpoolBudget::SpoolBudget(std::string directory, std::uint64_t ceiling, Room room, DiskRoom disk,
                         std::uint64_t memory_ceiling)
    : spill_(std::move(directory)),
      ceiling_(ceiling),
      room_(std::move(room)),
      disk_(disk ? std::move(disk) : DiskRoom([this] { return spill_.room(); })),
      memory_ceiling_(memory_ceiling != 0 ? memory_ceiling : spill_.memoryCeiling()) {}

bool SpoolBudget::inTrouble() const {
  const std::int64_t since = trouble_since_.load();
  if (since == 0) return false;
  const Clock::duration passed = Clock::now().time_since_epoch() - Clock::duration(since);
  return passed < kTroubleRetry;
}

bool SpoolBudget::fileFits(std::size_t places, std::uint64_t need, std::uint64_t freeing) const {
  const std::uint64_t spoken_for = bytes_.load() + promised_.load();
  const std::uint64_t held = spoken_for > freeing ? spoken_for - freeing : 0;
  // One body alone may pass the ceiling.
  if (held >= ceiling_ || (held > 0 && held + need > ceiling_)) return false;
  const std::uint64_t at_least = std::max<std::uint64_t>(need, 1);
  if (held + at_least > memory_ceiling_) return false;
  const std::uint64_t promised = promised_.load();
  if (disk_() + freeing < promised + at_least) return false;
  // The first place needs no look at the descriptors.
  if (places == 0 || !room_) return true;
  return places < room_();
}

bool SpoolBudget::memoryFits(std::uint64_t need, std::uint64_t freeing) const {
  const std::uint64_t beyond_head = need > kSpoolMemory ? need - kSpoolMemory : 0;
  const std::uint64_t held = held_.load();
  return need <= kHeldReplyBound &&
         (held > freeing ? held - freeing : 0) + beyond_head <= kHeldRepliesCeiling;
}

bool SpoolBudget::tryEnter() {
  // Those who wait go first.
  if (waiting_.load() != 0 || inTrouble()) return false;
  std::size_t places = places_.load();
  while (fileFits(places, 0, 0)) {
    if (places_.compare_exchange_weak(places, places + 1)) return true;
  }
  return false;
}

bool SpoolBudget::tryExtraPlace() {
  std::size_t places = places_.load();
  while (!room_ || places < room_()) {
    if (places_.compare_exchange_weak(places, places + 1)) return true;
  }
  return false;
}

bool SpoolBudget::enter(std::function<void()> granted) {
  SpoolGrant now;
  return enter(
      0, false, [granted = std::move(granted)](SpoolGrant) { granted(); }, &now);
}

bool SpoolBudget::hopeless(std::uint64_t need) const {
  const std::uint64_t file_need = need > kSpoolMemory ? need - kSpoolMemory : 0;
  return file_need > memory_ceiling_ && need > kHeldReplyBound;
}

std::deque<SpoolBudget::Waiter>::iterator SpoolBudget::firstHopeful() {
  return std::find_if(waiters_.begin(), waiters_.end(),
                      [this](const Waiter& waiter) { return !hopeless(waiter.need); });
}

bool SpoolBudget::grantFirst(std::uint64_t need, SpoolGrant& grant) {
  const std::uint64_t file_need = need > kSpoolMemory ? need - kSpoolMemory : 0;
  for (;;) {
    std::size_t places = places_.load();
    // A body that spills needs a producer's turn too.
    const bool spills = file_need > 0;
    const bool file = !inTrouble() && (!spills || producing_.load() < producers_) &&
                      fileFits(places, file_need, 0);
    // A body of known small size may go on in memory instead.
    if (!file && !(spills && memoryFits(need, 0))) return false;
    if (!places_.compare_exchange_weak(places, places + 1)) continue;
    grant = SpoolGrant{0, false, true};
    // Room is set aside now; the producer's turn is taken only when the body
    // is made, which waits until its connection can send again: a turn
    // granted to a client that reads nothing would be held by it.
    if (file && spills) {
      promised_.fetch_add(file_need);
      grant.reserved = file_need;
    }
    return true;
  }
}

bool SpoolBudget::enter(std::uint64_t need, bool first, std::function<void(SpoolGrant)> granted,
                        SpoolGrant* now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) {
      waiters_.push_front(Waiter{need, std::move(granted)});
    } else {
      waiters_.push_back(Waiter{need, std::move(granted)});
    }
    if (waiters_.size() == 1 || first) {
      // No one waits before it: it goes now if it fits.
      if (grantFirst(need, *now)) {
        waiters_.pop_front();
        return true;
      }
    }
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
  less(bytes_, bytes);
  if (waiting_.load() != 0) grantWaiting();
}

bool SpoolBudget::grow(std::uint64_t bytes, std::uint64_t reserved, std::uint64_t own) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t covered = std::min(bytes, reserved);
  const std::uint64_t promised = promised_.load();
  const std::uint64_t after = bytes_.load() + promised + (bytes - covered);
  if (after > memory_ceiling_) return false;
  // Past the ceiling only alone: several bodies granted at once, each of a
  // size not known before it is made, would otherwise pass it together.
  const std::uint64_t mine = own + reserved + (bytes - covered);
  const std::uint64_t others = after - std::min(after, mine);
  if (others > 0 && after > ceiling_) return false;
  // Room for this write and for every other reply's promise.
  if (disk_() < promised - std::min(covered, promised) + bytes) return false;
  less(promised_, covered);
  bytes_.fetch_add(bytes);
  return true;
}

void SpoolBudget::unreserve(std::uint64_t bytes) {
  less(promised_, bytes);
  if (waiting_.load() != 0) grantWaiting();
}

bool SpoolBudget::tryProduce() {
  std::size_t producing = producing_.load();
  while (producing < producers_) {
    if (producing_.compare_exchange_weak(producing, producing + 1)) return true;
  }
  return false;
}

void SpoolBudget::doneProducing() {
  producing_.fetch_sub(1);
  if (waiting_.load() != 0) grantWaiting();
}

bool SpoolBudget::holdInMemory(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  while (held + bytes <= kHeldRepliesCeiling) {
    if (held_.compare_exchange_weak(held, held + bytes)) return true;
  }
  return false;
}

void SpoolBudget::releaseMemory(std::uint64_t bytes) {
  less(held_, bytes);
  if (waiting_.load() != 0) grantWaiting();
}

void SpoolBudget::fileFailed() { trouble_since_.store(ticksOf(Clock::now())); }

void SpoolBudget::recheck() {
  if (waiting_.load() != 0) grantWaiting();
}

void SpoolBudget::grantWaiting() {
  std::vector<std::pair<std::function<void(SpoolGrant)>, SpoolGrant>> granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
      // One that can never fit (larger than the memory ceiling) keeps its
      // place but holds no one up.
      const auto first = firstHopeful();
      if (first == waiters_.end()) break;
      SpoolGrant grant;
      if (!grantFirst(first->need, grant)) break;
      granted.emplace_back(std::move(first->granted), grant);
      waiters_.erase(first);
      waiting_.fetch_sub(1);
    }
  }
  for (const auto& [grant, what] : granted) grant(what);
}

void SpoolBudget::watch(Watched& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply.moved = Clock::now();
  reply.seen_sent = reply.sent.load();
  reply.where = watched_.insert(watched_.end(), &reply);
}

void SpoolBudget::unwatch(Watched& reply) {
  // Under the lock that tick() closes sockets under: once this returns, no
  // look at the reply's socket is in flight, and the connection may close it.
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.erase(reply.where);
}

std::size_t SpoolBudget::tick(Clock::time_point now) {
  std::size_t closed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t freeing = 0;
    std::size_t shut = 0;
    std::vector<Watched*> stalled;
    for (Watched* reply : watched_) {
      int queued = -1;
      // Bytes in the socket's send queue: they fall as the client takes them
      // even while no new piece is framed.
      if (reply->socket >= 0 && ::ioctl(reply->socket, SIOCOUTQ, &queued) != 0) queued = -1;
      const std::uint64_t sent = reply->sent.load();
      if (sent != reply->seen_sent || queued != reply->seen_queued) {
        reply->seen_sent = sent;
        reply->seen_queued = queued;
        reply->moved = now;
      }
      if (reply->shut) {
        freeing += reply->held.load();
        ++shut;
      } else if (now - reply->moved >= kStallLimit) {
        stalled.push_back(reply);
      }
    }
    const auto first = firstHopeful();
    if (first != waiters_.end() && !stalled.empty()) {
      std::stable_sort(stalled.begin(), stalled.end(),
                       [](const Watched* a, const Watched* b) { return a->moved < b->moved; });
      const std::uint64_t need = first->need;
      const std::uint64_t file_need = need > kSpoolMemory ? need - kSpoolMemory : 0;
      const auto fits = [&] {
        const std::size_t places = places_.load();
        return fileFits(places > shut ? places - shut : 0, file_need, freeing) ||
               memoryFits(need, freeing);
      };
      for (Watched* reply : stalled) {
        if (fits()) break;
        shutStalled(reply->socket);
        reply->shut = true;
        freeing += reply->held.load();
        ++shut;
        ++closed;
      }
    }
  }
  // File trouble may have passed: waiting replies try again.
  recheck();
  return closed;
}

std::size_t SpoolBudget::places() const { return places_.load(); }

std::uint64_t SpoolBudget::bytes() const { return bytes_.load(); }

std::size_t SpoolBudget::waiting() const { return waiting_.load(); }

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
  if (files_.empty() && tail_.empty() && memory_size_ < kSpoolMemory) {
    const std::size_t taken = std::min(bytes.size(), kSpoolMemory - memory_.size());
    memory_.append(bytes.substr(0, taken));
    memory_size_ += taken;
    size_ += taken;
    bytes.remove_prefix(taken);
    if (bytes.empty()) return;
  }
  // Past memory the body is long: its worker hands it off, so that the
  // worker's other connections do not wait for it.
  if (hand_off_ && files_.empty() && tail_.empty()) throw SpoolWait(size_ + bytes.size(), true);
  if (!tail_.empty() || (files_.empty() && !openFile())) {
    holdInMemory(bytes);
    return;
  }
  appendToFiles(bytes);
}

void ReplySpool::holdInMemory(std::string_view bytes) {
  if (budget_ != nullptr) {
    if (size_ + bytes.size() > kHeldReplyBound || !budget_->holdInMemory(bytes.size())) {
      throw SpoolWait(size_ + bytes.size());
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
}

void ReplySpool::appendToFiles(std::string_view bytes) {
  while (!bytes.empty()) {
    File& file = files_.back();
    const std::uint64_t limit = fileSizeLimit();
    if (file.size >= limit) {
      if (!nextFile()) throw SpoolWait(size_ + bytes.size());
      continue;
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - file.size));
    const std::uint64_t covered = std::min<std::uint64_t>(count, reserved_);
    if (!budget_->grow(count, covered, file_bytes_)) throw SpoolWait(size_ + bytes.size());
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
        if (!nextFile()) throw SpoolWait(size_ + bytes.size());
        continue;
      }
      // A full disk or a failing one: the body waits for room.
      budget_->fileFailed();
      throw SpoolWait(size_ + bytes.size());
    }
    releaseCache(file);
  }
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
