#include "server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "base/error_text.h"
#include "base/logger.h"
#include "server/connection.h"

namespace notesd::server {
namespace {

constexpr int kListenBacklog = 4096;
constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// Accept retries wait 5 ms after the first failure in a row, doubling up to 1 s.
constexpr int kFirstRetryMs = 5;
constexpr int kMaxRetryMs = 1000;
constexpr std::size_t kMinSpareDescriptors = 2;
constexpr std::size_t kMaxSpareDescriptors = 64;
// How long the accept loop goes by the descriptor limit and the store's
// share it read last, while below the reserve.
constexpr std::chrono::milliseconds kLimitsFresh{1};
// A worker's loop for each this many descriptors the limit allows, at most.
constexpr std::size_t kDescriptorsPerLoop = 32;
// A worker takes up to this many ready connections of its own at a wait:
// they are its own whatever it takes, so one wait serves them all.
constexpr int kEventsPerWait = 64;
// What every connection is watched for, from its accept to its close:
// edge-triggered, so it is registered once and never re-armed.
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

std::size_t countOpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
  }
  return 0;
}

// The cores this process may run on (taskset, a cgroup's cpuset), not all
// the machine has: workers beyond them only wait for a core.
std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool temporaryAcceptError(int error) {
  switch (error) {
    case EINTR:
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

std::string listenFailure(std::uint16_t port, const char* call, int error) {
  return "listen tcp :" + std::to_string(port) + ": " + call + ": " + base::errorText(error);
}

}  // namespace

std::string delayText(int milliseconds) {
  if (milliseconds >= 1000 && milliseconds % 1000 == 0) {
    return std::to_string(milliseconds / 1000) + "s";
  }
  return std::to_string(milliseconds) + "ms";
}

bool configureAccepted(int fd) {
  const int on = 1;
  const int idle = kKeepAliveSeconds;
  const int probes = kKeepAliveProbes;
  bool all = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  all = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 && all;
  all = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && all;
  all = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle) == 0 && all;
  all = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && all;
  return all;
}

std::size_t spareDescriptors(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 16, kMinSpareDescriptors, kMaxSpareDescriptors);
}

std::size_t Server::workerBound() { return std::max(kMinWorkers, usableCores() * kWorkersPerCore); }

// One worker's event loop: its epoll set, the eventfd that wakes it, and
// the connections it serves. The accept loop adds a connection (its record
// onto the list, its socket into the set); from then on only the worker
// touches it, until stop() has joined the worker.
struct Server::Loop {
  base::UniqueFd epoll;
  // In the set, edge-triggered: each write wakes the worker once, and it is
  // never read. Written when a deferred reply completes and by stop().
  base::UniqueFd wake;
  base::Mutex mutex;
  std::list<Record> records GUARDED_BY(mutex);
  // Connections whose deferred reply is complete, waiting for the worker
  // (linked through Record::next_resumed).
  Record* resumed GUARDED_BY(mutex) = nullptr;
  // Records whose connection waits for a deferred reply's completion, which
  // still refers to it; stop() waits for each before it closes them.
  std::size_t awaiting GUARDED_BY(mutex) = 0;
  base::CondVar resumed_cv;  // signalled when awaiting goes down while stopping
  std::jthread thread;
};

// One open connection as the server keeps it. Its address is what its
// worker's epoll set hands the worker; it stays put on the list until the
// connection closes.
struct Server::Record final : Rearm {
  Record(Server& owner, Loop& in) : server(owner), loop(in) {}
  void rearm(Connection*) override { server.rearm(*this); }

  Server& server;
  Loop& loop;
  std::unique_ptr<Connection> connection;
  // Whether the set watches it for room to send too: added the first time a
  // reply waits for room, kept afterwards. The worker's.
  bool watches_out = false;
  // Left with a deferred reply whose completion will put it back: events of
  // its socket wait till then. The worker's.
  bool resuming = false;
  // An event of its socket came while it was resuming. The worker's.
  bool woken_while_resuming = false;
  std::list<Record>::iterator where;  // its place on the loop's records
  // Under the loop's mutex: waiting for a deferred reply's completion
  // (counted in the loop's awaiting), and the next on its list of resumed.
  bool awaiting = false;
  Record* next_resumed = nullptr;
};

Server::Server(const handler::Router& router, LingerTimes linger)
    : router_(router),
      lingerer_(linger),
      spool_budget_(temporaryDirectory(), kSpoolCeiling, [this] { return roomForSpools(); }) {}

Server::~Server() { stop(); }

std::optional<std::string> Server::listen(std::uint16_t port) {
  // One dual-stack socket serves IPv6 and IPv4; without IPv6, IPv4 alone.
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool v6 = fd.valid();
  if (!v6) fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listenFailure(port, "socket", errno);
  int on = 1;
  int off = 0;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return listenFailure(port, "setsockopt", errno);
  }
  int bound;
  if (v6) {
    // Dual stack is the system's default; should this fail, IPv6 alone is
    // still served.
    (void)setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return listenFailure(port, "bind", errno);
  if (::listen(fd.get(), kListenBacklog) != 0) return listenFailure(port, "listen", errno);
  return listenOn(std::move(fd));
}

std::optional<std::string> Server::listenOn(base::UniqueFd fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return listenFailure(0, "getsockname", errno);
  }
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(local).sin_port);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 ||
      ((flags & O_NONBLOCK) != 0 && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    return listenFailure(port_, "fcntl", errno);
  }
  listener_configures_ = configureAccepted(fd.get());

  // Each loop holds two descriptors: under a limit too low for a loop per
  // core, fewer start (one under the lowest), so that clients and the store
  // keep their room.
  const std::size_t workers =
      std::min(workerBound(), std::max<std::size_t>(1, descriptorLimit() / kDescriptorsPerLoop));
  for (std::size_t i = 0; i < workers; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!loop->epoll.valid()) return listenFailure(port_, "epoll_create1", errno);
    loop->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!loop->wake.valid()) return listenFailure(port_, "eventfd", errno);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN | EPOLLET;
    wake_event.data.ptr = nullptr;
    if (::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->wake.get(), &wake_event) != 0) {
      return listenFailure(port_, "epoll_ctl", errno);
    }
    loops_.push_back(std::move(loop));
  }
  listener_ = std::move(fd);
  for (std::unique_ptr<Loop>& loop : loops_) {
    try {
      Loop& mine = *loop;
      loop->thread = std::jthread([this, &mine] { work(mine); });
      workers_.fetch_add(1);
    } catch (const std::exception&) {
      // No thread to be had (system_error, bad_alloc): the workers already
      // running carry on, and this loop is dropped below.
    }
  }
  std::erase_if(loops_, [](const std::unique_ptr<Loop>& loop) { return !loop->thread.joinable(); });
  if (loops_.empty()) return listenFailure(port_, "start workers", EAGAIN);
  base_descriptors_ = countOpenDescriptors();
  seen_limit_.store(descriptorLimit());
  seen_store_.store(storeDescriptors());
  // At most half the workers make a body that spills at one time, each on
  // a producer thread, so the workers keep serving everything else beside
  // long listings.
  const std::size_t producers = producersFor(loops_.size());
  for (std::size_t i = 0; i < producers; ++i) {
    try {
      producers_.emplace_back([this] { produce(); });
    } catch (const std::exception&) {
      // No thread to be had: those running make the bodies.
    }
  }
  spool_budget_.setProducers(producers);
  // Without any, the workers make long bodies themselves, as they can.
  spool_budget_.handOffSpills(!producers_.empty());
  // A file-size limit then fails the write of a reply's file (EFBIG), which
  // the spool handles, instead of ending the process.
  (void)::signal(SIGXFSZ, SIG_IGN);
  try {
    spool_ticker_.emplace(kSpoolTick,
                          [this] { (void)spool_budget_.tick(SpoolBudget::Clock::now()); });
  } catch (const std::exception&) {
    // No thread to be had: stalled replies are then never closed.
  }
  return std::nullopt;
}

std::size_t Server::storeDescriptors() const {
  return store_descriptors_ ? store_descriptors_() : 0;
}

std::size_t Server::descriptorsBesideFiles() const {
  return base_descriptors_ + Lingerer::kOwnDescriptors + open_.load() + lingerer_.count();
}

std::size_t Server::descriptorsHeld() const {
  return descriptorsBesideFiles() + spool_budget_.places();
}

std::size_t Server::roomForSpools() const {
  // The spare descriptors the accept loop keeps are the spools' to take
  // (one aside for whatever else may open one), so a reply always finds a
  // place once the places before it are given back, however many clients
  // are connected.
  const std::size_t held = descriptorsBesideFiles() + seen_store_.load() + 1;
  const std::size_t limit = seen_limit_.load();
  return held < limit ? limit - held : 0;
}

bool Server::descriptorsLeft() {
  const std::size_t in_use = descriptorsHeld();
  // An operator may lower the limit of the running process (prlimit): read
  // again when the last reading is older than kLimitsFresh, and at every
  // accept once the reserve has been reached. Two system calls at every
  // accept were a fifth of those of a connection that makes one request.
  const auto now = std::chrono::steady_clock::now();
  if (now - limits_read_ >= kLimitsFresh) {
    seen_limit_.store(descriptorLimit());
    seen_store_.store(storeDescriptors());
    limits_read_ = now;
  }
  const std::size_t limit = seen_limit_.load();
  const bool left = in_use + seen_store_.load() + spareDescriptors(limit) < limit;
  if (!left) limits_read_ = {};
  return left;
}

std::string Server::serve() {
  base::MutexLock serving(serve_mutex_);
  int delay_ms = 0;
  for (;;) {
    if (stopping_.load()) return std::string();
    int fd = -1;
    int error = EMFILE;
    // At the reserve, wait as for "too many open files" without accepting:
    // clients then queue in the backlog instead of taking the store's share.
    if (descriptorsLeft()) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
      error = errno;
      if (fd >= 0) {
        delay_ms = 0;
        adopt(base::UniqueFd(fd), peer);
        continue;
      }
    }
    // After stop() the shut-down listener fails every accept.
    if (stopping_.load()) return std::string();
    if (!temporaryAcceptError(error)) {
      return "accept tcp [::]:" + std::to_string(port_) + ": accept4: " + base::errorText(error);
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
    case Wait::kLinger:
      forget(record);
      lingerer_.add(record.connection->releaseSocket(), Lingerer::Kind::kRawReply);
      close(record);
      lingerer_.help();
      return;
    case Wait::kLingerAfterReply:
      forget(record);
      lingerer_.add(record.connection->releaseSocket(), Lingerer::Kind::kReply);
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
