#include "server/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <thread>

#include "base/error_text.h"
#include "base/logger.h"
#include "server/connection.h"
#include "server/worker_loop.h"

namespace notesd::server {
namespace {

// Accept retries wait 5 ms after the first failure in a row, doubling up to 1 s.
constexpr int kFirstRetryMs = 5;
constexpr int kMaxRetryMs = 1000;
// A worker takes up to this many ready connections of its own at a wait:
// they are its own whatever it takes, so one wait serves them all.
constexpr int kEventsPerWait = 64;
// What every connection is watched for, from its accept to its close:
// edge-triggered, so it is registered once and never re-armed.
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

bool temporaryAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    // Linux reports these pending network errors on accept; they belong to
    // the one connection, not the listener.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string delayText(int milliseconds) {
  if (milliseconds >= 1000 && milliseconds % 1000 == 0) {
    return std::to_string(milliseconds / 1000) + "s";
  }
  return std::to_string(milliseconds) + "ms";
}

Server::Server(const handler::Router& router, LingerTimes linger,
               base::DescriptorBudget* descriptors)
    : router_(router),
      own_descriptors_(descriptors == nullptr ? std::make_unique<base::DescriptorBudget>()
                                              : nullptr),
      descriptors_(descriptors == nullptr ? *own_descriptors_ : *descriptors),
      opened_share_(descriptors_.hold()),
      connections_share_(descriptors_.hold([this] { return open_.load(); })),
      spools_share_(descriptors_.hold([this] { return spool_budget_.places(); })),
      lingerer_(linger, &descriptors_),
      spool_budget_(temporaryDirectory(), kSpoolCeiling,
                    [this] { return descriptors_.roomFor(spools_share_); }) {}

Server::~Server() { stop(); }

base::Status Server::serve() {
  base::MutexLock serving(serve_mutex_);
  int delay_ms = 0;
  for (;;) {
    if (stopping_.load()) return base::Status::success();
    int fd = -1;
    int error = EMFILE;
    // At the reserve, wait as for "too many open files" without accepting:
    // clients then queue in the backlog instead of taking what the budget
    // keeps for others.
    if (descriptors_.roomForOne()) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // A signal that interrupts the wait is no failure: accept again.
      do {
        length = sizeof peer;
        fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
        error = errno;
      } while (fd < 0 && error == EINTR);
      if (fd >= 0) {
        delay_ms = 0;
        adopt(base::UniqueFd(fd), peer);
        continue;
      }
    }
    // After stop() the shut-down listener fails every accept.
    if (stopping_.load()) return base::Status::success();
    if (!temporaryAcceptError(error)) {
      return base::Status::failure("accept tcp [::]:" + std::to_string(port_) +
                                   ": accept4: " + base::errorText(error));
    }
    delay_ms = delay_ms == 0 ? kFirstRetryMs : std::min(delay_ms * 2, kMaxRetryMs);
    base::logLine("http: Accept error: accept tcp [::]:" + std::to_string(port_) +
                  ": accept4: " + base::errorText(error) + "; retrying in " + delayText(delay_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
}

void Server::adopt(base::UniqueFd fd, const sockaddr_storage& peer) {
  // Options that fail to set leave a connection that still works.
  if (!listener_configures_) (void)configureAccepted(fd.get());
  Loop& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  // Made apart, then moved onto the list: the lock is not held while the
  // record and its connection are allocated.
  std::list<Record> made;
  try {
    Record& record = made.emplace_back(*this, loop);
    record.connection = std::make_unique<Connection>(std::move(fd), peer, record, &spool_budget_);
  } catch (const std::bad_alloc&) {
    // No memory for its record: this connection closes, the rest go on.
    logFault(peer, "std::bad_alloc", FaultTrace::kNone);
    return;
  }
  Record& record = made.front();
  {
    base::MutexLock lock(loop.mutex);
    loop.records.splice(loop.records.begin(), made);
    record.where = loop.records.begin();
  }
  open_.fetch_add(1);
  epoll_event event{};
  event.events = kConnectionEvents;
  event.data.ptr = &record;
  // Nothing of the connection is touched after the release: once it is in
  // the set, its worker may take it (and close it) at any moment.
  const int socket = record.connection->fd();
  record.connection->releaseForPark();
  if (::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, socket, &event) != 0) {
    // Without a place in the set nobody would ever serve it: no worker has
    // seen it, so it is still ours to close.
    close(record);
  }
}

void Server::rearm(Record& record) {
  Loop& loop = record.loop;
  // All under the lock: once awaiting is down, stop() may close the
  // connection and end the loop, eventfd and all.
  base::MutexLock lock(loop.mutex);
  record.awaiting = false;
  --loop.awaiting;
  // Once stopping, no worker may be left to take it: stop() closes it.
  if (!stopping_.load()) {
    const bool wake = loop.resumed == nullptr;
    record.next_resumed = loop.resumed;
    loop.resumed = &record;
    if (wake) {
      // An eventfd counter takes this write unless it is near overflow,
      // which one write per wake-up never brings it to.
      (void)eventfd_write(loop.wake.get(), 1);
    }
  }
  loop.resumed_cv.notifyAll();
}

void Server::work(Loop& loop) {
  // Lent to each connection this worker drives (see WorkerBuffers).
  WorkerBuffers buffers;
  int failed_waits = 0;
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int ready = ::epoll_wait(loop.epoll.get(), events, kEventsPerWait, -1);
    if (ready <= 0) {
      // EINTR is ordinary; any other failure of a valid set is not expected,
      // and must not turn into a spinning thread.
      if (ready < 0 && errno != EINTR) {
        failed_waits = std::min(failed_waits + 1, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << failed_waits));
      }
      continue;
    }
    failed_waits = 0;
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) {
        woken = true;
        continue;
      }
      Record& record = *static_cast<Record*>(events[i].data.ptr);
      // Reported once: the connection reads on to the end from now on.
      if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        record.connection->endSeen();
      }
      // Its completion puts it back; the bytes wait for that.
      if (record.resuming) {
        record.woken_while_resuming = true;
        continue;
      }
      serveTaken(record, buffers);
    }
    if (!woken) continue;
    // The connections served above are done with: those resumed now may
    // close without a later event of this wait naming them.
    if (stopping_.load()) return;
    Record* resumed = nullptr;
    {
      base::MutexLock lock(loop.mutex);
      resumed = loop.resumed;
      loop.resumed = nullptr;
    }
    while (resumed != nullptr) {
      Record& record = *resumed;
      {
        base::MutexLock lock(loop.mutex);
        resumed = record.next_resumed;
        record.next_resumed = nullptr;
      }
      record.resuming = false;
      const bool reported = record.woken_while_resuming;
      record.woken_while_resuming = false;
      serveTaken(record, buffers, reported);
    }
  }
}

void Server::handToProducer(Record& record) {
  // Counted as awaiting, as a deferred reply: stop() waits for the producer
  // to put it back.
  record.resuming = true;
  {
    base::MutexLock lock(record.loop.mutex);
    record.awaiting = true;
    ++record.loop.awaiting;
  }
  {
    base::MutexLock lock(produce_mutex_);
    to_produce_.push_back(&record);
  }
  produce_cv_.notifyOne();
}

void Server::produce() {
  for (;;) {
    Record* record = nullptr;
    {
      base::MutexLock lock(produce_mutex_);
      while (to_produce_.empty() && !producers_end_) produce_cv_.wait(produce_mutex_);
      if (to_produce_.empty()) return;
      record = to_produce_.front();
      to_produce_.pop_front();
    }
    record->connection->produce();
    rearm(*record);
  }
}

void Server::serveTaken(Record& record, WorkerBuffers& buffers, bool woken) {
  Connection& connection = *record.connection;
  connection.acquireOnTake();
  Wait wait = connection.advance(router_, &buffers, woken);
  // A deferred reply whose completion came in while the handler returned
  // is served on here; otherwise the completion puts the connection back on
  // this worker's list of resumed ones.
  while (wait == Wait::kResume) {
    {
      base::MutexLock lock(record.loop.mutex);
      record.awaiting = true;
      ++record.loop.awaiting;
    }
    if (!connection.parkForResume()) {
      record.resuming = true;
      return;
    }
    {
      base::MutexLock lock(record.loop.mutex);
      record.awaiting = false;
      --record.loop.awaiting;
    }
    // Nothing was reported meanwhile: any bytes would wake the worker.
    wait = connection.advance(router_, &buffers, false);
  }
  finish(record, wait);
}

void Server::finish(Record& record, Wait wait) {
  switch (wait) {
    case Wait::kReadable:
      return;  // its next bytes wake the worker
    case Wait::kWritable:
      if (!record.watches_out) {
        epoll_event event{};
        event.events = kConnectionEvents | EPOLLOUT;
        event.data.ptr = &record;
        // Fires at once should room have come since the send found none.
        if (::epoll_ctl(record.loop.epoll.get(), EPOLL_CTL_MOD, record.connection->fd(), &event) !=
            0) {
          // Without room ever reported nobody would send the rest.
          forget(record);
          close(record);
          return;
        }
        record.watches_out = true;
      }
      return;
    case Wait::kLingerAfterRawReply:
    case Wait::kLingerAfterReply:
      forget(record);
      lingerer_.add(record.connection->releaseSocket(), wait == Wait::kLingerAfterReply
                                                            ? Lingerer::After::kReply
                                                            : Lingerer::After::kRawReply);
      close(record);
      lingerer_.help();
      return;
    case Wait::kClose:
      forget(record);
      close(record);
      return;
    case Wait::kResume:
      return;  // the completion puts it back
    case Wait::kProduce:
      handToProducer(record);
      return;
  }
}

void Server::forget(Record& record) {
  // A socket that lives on (lingering, or held by a child between fork and
  // exec) must not wake this worker for a record that is gone.
  (void)::epoll_ctl(record.loop.epoll.get(), EPOLL_CTL_DEL, record.connection->fd(), nullptr);
}

void Server::close(Record& record) {
  std::list<Record> closing;
  {
    base::MutexLock lock(record.loop.mutex);
    closing.splice(closing.begin(), record.loop.records, record.where);
  }
  closeAll(closing);
}

void Server::closeAll(std::list<Record>& records) {
  const std::size_t count = records.size();
  // Outside the lock: a connection's spool gives back its place, and the
  // reply granted it may re-arm its own connection.
  records.clear();
  open_.fetch_sub(count);
  // Descriptors came free: a reply waiting for one may fit now.
  if (count > 0 && spool_budget_.waiting() > 0) spool_budget_.recheck();
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  // A blocked accept returns (EINVAL) once the listener is shut down, and
  // serve() returns; the descriptor itself closes with the server.
  if (listener_.valid()) (void)::shutdown(listener_.get(), SHUT_RDWR);
  { base::MutexLock serving(serve_mutex_); }
  spool_ticker_.reset();
  for (std::unique_ptr<Loop>& loop : loops_) {
    // The worker sees the wake-up with stopping set, and ends.
    (void)eventfd_write(loop->wake.get(), 1);
  }
  for (std::unique_ptr<Loop>& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  workers_.store(0);

  // No worker is left. The connections that wait for no completion go
  // first: a reply waiting for room to spool may get it from them.
  for (std::unique_ptr<Loop>& loop : loops_) {
    std::list<Record> idle;
    {
      base::MutexLock lock(loop->mutex);
      for (auto it = loop->records.begin(); it != loop->records.end();) {
        const auto next = std::next(it);
        if (!it->awaiting) idle.splice(idle.end(), loop->records, it);
        it = next;
      }
    }
    closeAll(idle);
  }
  for (std::unique_ptr<Loop>& loop : loops_) {
    std::list<Record> rest;
    {
      base::MutexLock lock(loop->mutex);
      while (loop->awaiting > 0) loop->resumed_cv.wait(loop->mutex);
      loop->resumed = nullptr;
      rest.splice(rest.end(), loop->records);
    }
    closeAll(rest);
  }
  // Nothing awaits a producer any more.
  {
    base::MutexLock lock(produce_mutex_);
    producers_end_ = true;
  }
  produce_cv_.notifyAll();
  for (std::jthread& producer : producers_) producer.join();
  lingerer_.stop();
}

}  // namespace notesd::server
