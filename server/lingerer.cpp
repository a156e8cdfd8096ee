#include "server/lingerer.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

namespace notesd::server {
namespace {

// With nothing lingering the thread still looks this often, so that a new
// socket's deadline is never missed by more than this.
constexpr int kIdlePollMs = 100;
constexpr int kEventsPerWait = 64;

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

void Lingerer::add(base::UniqueFd socket) {
  // Stop sending; a failure leaves nothing to do, the close comes anyway.
  (void)::shutdown(socket.get(), SHUT_WR);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!start()) return;  // `socket` closes now
  try {
    entries_.push_back(Entry{std::move(socket), std::chrono::steady_clock::now() + wait_});
  } catch (const std::bad_alloc&) {
    return;  // no room to keep it: it closes at once
  }
  Entry& entry = entries_.back();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = &entry;
  // Should the set refuse it, it goes unwatched and still closes at its
  // deadline.
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, entry.fd.get(), &event);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Lingerer::drop(Entry& entry) {
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(entry.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    entry.done = true;  // end of stream or a failed read
    return;
  }
}

void Lingerer::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = kIdlePollMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!entries_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            entries_.front().deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        timeout = std::min(timeout, kIdlePollMs);
      }
    }
    const int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
    if (ready < 0 && errno != EINTR) {
      // Not expected on a valid set; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
    }
    for (int i = 0; i < ready; ++i) drop(*static_cast<Entry*>(events[i].data.ptr));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done || it->deadline <= now) {
        it = entries_.erase(it);  // closes the socket, which leaves the set
        count_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace notesd::server
