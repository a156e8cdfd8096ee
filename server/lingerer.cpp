#include "server/lingerer.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace notesd::server {
namespace {

// The thread looks at the deadlines this often, lingering sockets or not, so
// none is missed by more than this.
constexpr int kSweepMs = 100;
constexpr int kEventsPerWait = 64;
// Dropped bytes go through a buffer of this size, at most this many reads
// per socket and turn: a client sending without end cannot hold the thread,
// the others and the deadlines get their turn.
constexpr std::size_t kSinkSize = 64 * 1024;
constexpr int kReadsPerTurn = 16;

// Whether every byte sent (the reply and the end of stream) has been
// acknowledged by the client. A socket that cannot say is taken as empty.
bool sendQueueEmpty(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0;
}

}  // namespace

bool Lingerer::start() {
  if (started_) return epoll_.valid();
  started_ = true;
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return false;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    epoll_.reset();
    return false;
  }
  return true;
}

void Lingerer::add(base::UniqueFd socket, Kind kind) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      now + (kind == Kind::kRawReply ? times_.raw_reply : times_.bound);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!start()) return;  // `socket` closes now
  try {
    entries_.push_back(Entry{std::move(socket), kind, deadline, now, false, {}});
  } catch (const std::bad_alloc&) {
    return;  // no room to keep it: it closes at once
  }
  Entry& entry = entries_.back();
  entry.self = std::prev(entries_.end());
  // Counted before the client can see the end of stream.
  count_.fetch_add(1, std::memory_order_relaxed);
  // Stop sending: what is queued still goes out, then the end of stream. A
  // failure leaves nothing to do, the close comes anyway.
  (void)::shutdown(entry.fd.get(), SHUT_WR);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = &entry;
  // Should the set refuse it, it goes unwatched and still closes by its
  // deadline.
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, entry.fd.get(), &event);
}

bool Lingerer::drop(Entry& entry, char* sink, std::size_t sink_size) {
  bool got = false;
  for (int reads = 0; reads < kReadsPerTurn;) {
    const ssize_t n = ::recv(entry.fd.get(), sink, sink_size, MSG_DONTWAIT);
    if (n > 0) {
      got = true;
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    entry.done = true;  // end of stream or a failed read
    return false;
  }
  if (got) entry.last_read = Clock::now();
  return true;
}

bool Lingerer::expired(const Entry& entry, Clock::time_point now) const {
  if (entry.done || entry.deadline <= now) return true;
  // After a framed reply: a client quiet for a while that has taken every
  // byte will send nothing that could reset the connection before it reads.
  return entry.kind == Kind::kReply && now - entry.last_read >= times_.quiet &&
         sendQueueEmpty(entry.fd.get());
}

void Lingerer::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(*it, now)) {
      it = entries_.erase(it);  // closes the socket, which leaves the set
      count_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      ++it;
    }
  }
}

void Lingerer::run() {
  const std::unique_ptr<char[]> sink(new char[kSinkSize]);
  epoll_event events[kEventsPerWait];
  Clock::time_point last_sweep = Clock::now();
  for (;;) {
    const int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, kSweepMs);
    if (ready < 0 && errno != EINTR) {
      // Not expected on a valid set; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSweepMs));
    }
    // Taking the lock orders this thread after every add() whose socket the
    // set may have reported.
    { std::lock_guard<std::mutex> lock(mutex_); }
    for (int i = 0; i < ready; ++i) {
      Entry& entry = *static_cast<Entry*>(events[i].data.ptr);
      if (drop(entry, sink.get(), kSinkSize)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.erase(entry.self);  // closes the socket, which leaves the set
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    const Clock::time_point now = Clock::now();
    if (now - last_sweep >= std::chrono::milliseconds(kSweepMs)) {
      std::lock_guard<std::mutex> lock(mutex_);
      sweep(now);
      last_sweep = now;
    }
  }
}

}  // namespace notesd::server
