#include "server/spool_budget.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace notesd::server {
namespace {

bool writableDirectory(const char* path) {
  struct stat info {};
  return path != nullptr && *path != '\0' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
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
    base::MutexLock lock(mutex_);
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
  base::MutexLock lock(mutex_);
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
    base::MutexLock lock(mutex_);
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
  base::MutexLock lock(mutex_);
  reply.moved = Clock::now();
  reply.seen_sent = reply.sent.load();
  reply.where = watched_.insert(watched_.end(), &reply);
}

void SpoolBudget::unwatch(Watched& reply) {
  // Under the lock that tick() closes sockets under: once this returns, no
  // look at the reply's socket is in flight, and the connection may close it.
  base::MutexLock lock(mutex_);
  watched_.erase(reply.where);
}

std::size_t SpoolBudget::tick(Clock::time_point now) {
  std::size_t closed = 0;
  {
    base::MutexLock lock(mutex_);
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

}  // namespace notesd::server
