#include "server/server.h"

#include <dirent.h>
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
// A worker takes one ready connection from the epoll set at a time. Taking
// several spares waits under load, but the ones taken wait behind each
// other while another worker may have nothing to do: with short requests
// (a 404, a small listing) one at a time gave 15-17 % more of them and a
// lower p99, for 0-3 % fewer listings.
constexpr int kEventsPerWait = 1;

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

// One open connection as the server keeps it. Its address is what the epoll
// set hands the workers; it stays put on the list until the connection
// closes.
struct Server::Record final : Rearm {
  explicit Record(Server& owner) : server(owner) {}
  void rearm(Connection*) override { server.rearm(*this); }

  Server& server;
  std::unique_ptr<Connection> connection;
  // Whether the descriptor is in the epoll set: the first park adds it,
  // later ones modify it. Touched by the worker driving the connection.
  bool polled = false;
  std::list<Record>::iterator where;  // its place on records_
  // Waiting for a deferred reply's completion (counted in awaiting_). Under
  // the server's connections_mutex_.
  bool awaiting = false;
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
  return listenOn(std::move(fd), port);
}

std::optional<std::string> Server::listenOn(base::UniqueFd fd, std::uint16_t port) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return listenFailure(port, "getsockname", errno);
  }
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(local).sin_port);

  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return listenFailure(port, "epoll_create1", errno);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return listenFailure(port, "eventfd", errno);
  // Level-triggered and never read: once written, every worker sees it.
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake_event) != 0) {
    return listenFailure(port, "epoll_ctl", errno);
  }
  listener_ = std::move(fd);
  base_descriptors_ = countOpenDescriptors();
  seen_limit_.store(descriptorLimit());
  seen_store_.store(storeDescriptors());
  const std::size_t workers = workerBound();
  // At most half the workers make a body that spills at one time, so the
  // others keep serving everything else beside long listings.
  spool_budget_.setProducers(workers / 2);
  // A file-size limit then fails the write of a reply's file (EFBIG), which
  // the spool handles, instead of ending the process.
  (void)::signal(SIGXFSZ, SIG_IGN);
  for (std::size_t i = 0; i < workers; ++i) startWorker();
  if (workers_.load() == 0) return listenFailure(port, "start workers", EAGAIN);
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
  // Read at every accept: an operator may lower the limit of the running
  // process (prlimit), and one system call is little beside the accept.
  const std::size_t limit = descriptorLimit();
  const std::size_t store = storeDescriptors();
  seen_limit_.store(limit);
  seen_store_.store(store);
  return in_use + store + spareDescriptors(limit) < limit;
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
  (void)configureAccepted(fd.get());
  // Made apart, then moved onto the list: the lock is not held while the
  // record and its connection are allocated.
  std::list<Record> made;
  try {
    Record& record = made.emplace_back(*this);
    record.connection = std::make_unique<Connection>(std::move(fd), peer, record, &spool_budget_);
  } catch (const std::bad_alloc&) {
    // No memory for its record: this connection closes, the rest go on.
    logFault(peer, "std::bad_alloc", FaultTrace::kNone);
    return;
  }
  Record& record = made.front();
  {
    base::MutexLock lock(connections_mutex_);
    records_.splice(records_.begin(), made);
    record.where = records_.begin();
  }
  open_.fetch_add(1);
  park(record, Wait::kReadable);
}

void Server::park(Record& record, Wait wait) {
  epoll_event event{};
  event.events = (wait == Wait::kWritable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  event.data.ptr = &record;
  const int op = record.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  record.polled = true;
  // Nothing of the connection is touched after the release: once it is in
  // the set, another worker may take it (and close it) at any moment.
  const int fd = record.connection->fd();
  record.connection->releaseForPark();
  if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0) {
    // Without a place in the set nobody would ever serve it again.
    close(record);
  }
}

void Server::rearm(Record& record) {
  std::list<Record> closing;
  {
    // Held across the re-arm: once in the set, a worker may take the
    // connection at once, and it closes a record only under this lock, so
    // nothing here meets a closed one. stop() chooses what to close under
    // it too.
    base::MutexLock lock(connections_mutex_);
    record.awaiting = false;
    --awaiting_;
    // Once stopping, no worker may be left to take it: stop() closes it.
    if (!stopping_.load()) {
      // EPOLLOUT fires at once on a socket with room, and the taking worker
      // sends the reply; on a full one it fires once the client reads.
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLONESHOT;
      event.data.ptr = &record;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, record.connection->fd(), &event) != 0) {
        // Without a place in the set nobody would ever serve it again.
        closing.splice(closing.begin(), records_, record.where);
      }
    }
    resumed_.notifyAll();
  }
  closeAll(closing);
}

void Server::startWorker() {
  try {
    worker_threads_.emplace_back([this] { work(); });
    workers_.fetch_add(1);
  } catch (const std::exception&) {
    // No thread to be had (system_error, bad_alloc): the workers already
    // running carry on.
  }
}

void Server::work() {
  // Lent to each connection this worker drives (see WorkerBuffers).
  WorkerBuffers buffers;
  int failed_waits = 0;
  for (;;) {
    epoll_event events[kEventsPerWait];
    const int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, -1);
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
    bool stopping = false;
    for (int i = 0; i < ready; ++i) {
      // The wake-up of stop(): it stays readable, so every worker sees it.
      // The connections taken with it are served first: nobody else would.
      if (events[i].data.ptr == nullptr) {
        stopping = true;
        continue;
      }
      serveTaken(*static_cast<Record*>(events[i].data.ptr), buffers);
    }
    if (stopping) return;
  }
}

void Server::serveTaken(Record& record, WorkerBuffers& buffers) {
  Connection& connection = *record.connection;
  connection.acquireOnTake();
  Wait wait = connection.advance(router_, &buffers);
  // A deferred reply whose completion came in while the handler returned
  // is served on here; otherwise the completion re-arms the connection,
  // which is no longer this worker's to touch.
  while (wait == Wait::kResume) {
    {
      base::MutexLock lock(connections_mutex_);
      record.awaiting = true;
      ++awaiting_;
    }
    if (!connection.parkForResume()) break;
    {
      base::MutexLock lock(connections_mutex_);
      record.awaiting = false;
      --awaiting_;
    }
    wait = connection.advance(router_, &buffers);
  }
  if (wait != Wait::kResume) finish(record, wait);
}

void Server::finish(Record& record, Wait wait) {
  switch (wait) {
    case Wait::kReadable:
    case Wait::kWritable:
      park(record, wait);
      return;
    case Wait::kLinger:
      lingerer_.add(record.connection->releaseSocket(), Lingerer::Kind::kRawReply);
      close(record);
      lingerer_.help();
      return;
    case Wait::kLingerAfterReply:
      lingerer_.add(record.connection->releaseSocket(), Lingerer::Kind::kReply);
      close(record);
      lingerer_.help();
      return;
    case Wait::kClose:
      close(record);
      return;
    case Wait::kResume:
      return;  // the completion re-arms it
  }
}

void Server::close(Record& record) {
  std::list<Record> closing;
  {
    base::MutexLock lock(connections_mutex_);
    closing.splice(closing.begin(), records_, record.where);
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
  if (wake_.valid()) {
    // One write makes the eventfd readable for good; it cannot fail short.
    (void)eventfd_write(wake_.get(), 1);
  }
  spool_ticker_.reset();
  for (std::jthread& worker : worker_threads_) worker.join();
  worker_threads_.clear();
  workers_.store(0);

  // No worker is left. The connections that wait for no completion go
  // first: a reply waiting for room to spool may get it from them.
  std::list<Record> idle;
  {
    base::MutexLock lock(connections_mutex_);
    for (auto it = records_.begin(); it != records_.end();) {
      const auto next = std::next(it);
      if (!it->awaiting) idle.splice(idle.end(), records_, it);
      it = next;
    }
  }
  closeAll(idle);
  std::list<Record> rest;
  {
    base::MutexLock lock(connections_mutex_);
    while (awaiting_ > 0) resumed_.wait(connections_mutex_);
    rest.splice(rest.end(), records_);
  }
  closeAll(rest);
  lingerer_.stop();
}

}  // namespace notesd::server
