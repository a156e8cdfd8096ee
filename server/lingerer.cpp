#include "server/lingerer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/error_text.h"

namespace notesd::server {
namespace {

// The thread looks at the deadlines this often, lingering sockets or not, so
// none is missed by more than this.
constexpr int kSweepMs = 100;
// Dropped bytes go through a buffer of this size, at most this many reads
// per socket and turn: a client sending without end cannot hold the thread,
// the others and the deadlines get their turn.
constexpr std::size_t kSinkSize = 64 * 1024;
constexpr int kReadsPerTurn = 16;
// A worker that hands over a closing connection also takes a turn at up to
// this many lingering sockets the client has closed or written to, through a
// buffer of this size on its stack: the closes are spread over the workers
// instead of queueing for the one thread.
constexpr int kHelpSockets = 4;
// How long the thread lets ready sockets gather before it takes them.
constexpr std::chrono::milliseconds kGather{1};
constexpr std::size_t kHelpSinkSize = 16 * 1024;

base::Status failed(const char* call, int error) {
  return base::Status::failure(std::string(call) + ": " + base::errorText(error));
}

// Whether every byte sent (the reply and the end of stream) has been
// acknowledged by the client. A socket that cannot say is taken as empty.
bool sendQueueEmpty(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0;
}

}  // namespace

Lingerer::Lingerer(LingerTimes times, base::DescriptorBudget* descriptors) : times_(times) {
  if (descriptors != nullptr)
    share_ = descriptors->hold([this] { return kOwnDescriptors + count(); });
}

Lingerer::~Lingerer() { stop(); }

base::Status Lingerer::start() {
  if (!started_) {
    started_ = true;
    started_as_ = openAndRun();
  }
  return started_as_;
}

base::Status Lingerer::openAndRun() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return failed("epoll_create1", errno);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return failed("eventfd", errno);
  // The wake-up is the one event without an entry.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    return failed("epoll_ctl", errno);
  }
  try {
    thread_ = std::jthread([this, epoll = epoll_.get()] { run(epoll); });
  } catch (const std::system_error& error) {
    return failed("start thread", error.code().value());
  }
  running_.store(true, std::memory_order_release);
  return base::Status::success();
}

void Lingerer::stop() {
  std::jthread thread;
  {
    base::MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
      // An eventfd counter takes this write unless it is near overflow,
      // which a single write never brings it to.
      (void)eventfd_write(wake_.get(), 1);
      thread = std::move(thread_);
    }
  }
  if (thread.joinable()) thread.join();
  base::MutexLock lock(mutex_);
  // A worker helping holds sockets in hand until it gives them back.
  while (helping_ > 0) helped_.wait(mutex_);
  entries_.clear();  // closes every socket still lingering
  count_.store(0, std::memory_order_relaxed);
}

void Lingerer::add(base::UniqueFd socket, After after) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      now + (after == After::kRawReply ? times_.raw_reply : times_.bound);
  // Made apart, then moved onto the list: the allocation and the end of
  // stream (which sends the FIN) happen outside the lock, which every closing
  // connection and the thread's every turn take.
  std::list<Entry> made;
  try {
    made.push_back(Entry{std::move(socket), after, deadline, now, false, false, false, {}});
  } catch (const std::bad_alloc&) {
    return;  // no room to keep it: it closes at once
  }
  Entry& entry = made.back();
  // The thread and its descriptors first, as before any socket is counted.
  if (!running_.load(std::memory_order_acquire)) {
    base::MutexLock lock(mutex_);
    if (stopped_ || !start().ok()) return;  // `made` closes the socket now
  }
  // Counted before the client can see the end of stream.
  count_.fetch_add(1, std::memory_order_relaxed);
  // Stop sending: what is queued still goes out, then the end of stream. A
  // failure leaves nothing to do, the close comes anyway.
  (void)::shutdown(entry.fd.get(), SHUT_WR);
  {
    base::MutexLock lock(mutex_);
    if (!stopped_ && start().ok()) {
      entries_.splice(entries_.end(), made);
      entry.self = std::prev(entries_.end());
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      event.data.ptr = &entry;
      // Should the set refuse it, it goes unwatched and still closes by its
      // deadline.
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, entry.fd.get(), &event);
      return;
    }
  }
  made.clear();  // stopped, or no thread to watch it: the socket closes now
  count_.fetch_sub(1, std::memory_order_relaxed);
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
  return entry.after == After::kReply && now - entry.last_read >= times_.quiet &&
         sendQueueEmpty(entry.fd.get());
}

void Lingerer::sweep(Clock::time_point now, std::list<Entry>& closing) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (it->in_hand) {
      // A turn is reading it and writes what it finds (done, last_read):
      // only the deadline is read here, and the turn closes it when it gives
      // it back. Its quiet is looked at by the next sweep.
      if (it->deadline <= now) it->expire = true;
    } else if (expired(*it, now)) {
      closing.splice(closing.end(), entries_, it);
    }
    it = next;
  }
}

void Lingerer::closeEntries(std::list<Entry>& closing) {
  const std::size_t count = closing.size();
  closing.clear();  // closes the sockets, which leave the set
  count_.fetch_sub(count, std::memory_order_relaxed);
}

int Lingerer::take(Entry** taken, int most, bool& woken) {
  epoll_event events[kEventsPerWait];
  const int ready = ::epoll_wait(epoll_.get(), events, std::min(most, kEventsPerWait), 0);
  int count = 0;
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.ptr == nullptr) {
      woken = true;  // stop() wrote the eventfd
      continue;
    }
    Entry* entry = static_cast<Entry*>(events[i].data.ptr);
    entry->in_hand = true;
    taken[count++] = entry;
  }
  return count;
}

void Lingerer::readAndGiveBack(Entry** taken, int count, char* sink, std::size_t sink_size) {
  bool done[kEventsPerWait];
  for (int i = 0; i < count; ++i) done[i] = !drop(*taken[i], sink, sink_size);
  std::list<Entry> closing;
  {
    base::MutexLock lock(mutex_);
    for (int i = 0; i < count; ++i) {
      Entry& entry = *taken[i];
      entry.in_hand = false;
      if (done[i] || entry.expire) {
        closing.splice(closing.end(), entries_, entry.self);
        continue;
      }
      // Watched again (the event is one-shot, so that one turn at a time has
      // it); should the set refuse, it still closes by its deadline.
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      event.data.ptr = &entry;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, entry.fd.get(), &event);
    }
  }
  closeEntries(closing);
}

void Lingerer::help() {
  Entry* taken[kHelpSockets];
  int count = 0;
  {
    base::MutexLock lock(mutex_);
    if (stopped_ || !running_.load(std::memory_order_relaxed)) return;
    bool woken = false;
    count = take(taken, kHelpSockets, woken);
    if (count == 0) return;
    ++helping_;
  }
  char sink[kHelpSinkSize];
  readAndGiveBack(taken, count, sink, sizeof sink);
  base::MutexLock lock(mutex_);
  --helping_;
  if (stopped_) helped_.notifyAll();
}

void Lingerer::run(int epoll) {
  const std::unique_ptr<char[]> sink(new char[kSinkSize]);
  Clock::time_point last_sweep = Clock::now();
  for (;;) {
    // Waits for the set without taking from it: sockets are taken under the
    // lock, by this thread or a worker helping, so the sweep knows which
    // are in a turn's hand.
    pollfd ready{epoll, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kSweepMs);
    if (polled < 0 && errno != EINTR) {
      // Not expected on a valid set; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSweepMs));
    } else if (polled > 0) {
      // Under load the workers handing over closes take most ready sockets;
      // this thread gathers what they leave in batches instead of waking
      // for each.
      std::this_thread::sleep_for(kGather);
    }
    Entry* taken[kEventsPerWait];
    int count = 0;
    bool woken = false;
    {
      base::MutexLock lock(mutex_);
      count = take(taken, kEventsPerWait, woken);
    }
    // The sockets left, those in hand too, are closed by stop().
    if (woken) return;
    readAndGiveBack(taken, count, sink.get(), kSinkSize);
    const Clock::time_point now = Clock::now();
    if (now - last_sweep >= std::chrono::milliseconds(kSweepMs)) {
      std::list<Entry> closing;
      {
        base::MutexLock lock(mutex_);
        sweep(now, closing);
      }
      closeEntries(closing);
      last_sweep = now;
    }
  }
}

}  // namespace notesd::server
