#include "server/server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

#include "base/error_text.h"
#include "server/connection.h"
#include "server/logger.h"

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

std::size_t Server::workerBound() { return usableCores() * kWorkersPerCore; }

Server::Server(const Router& router, LingerTimes linger)
    : router_(router),
      lingerer_(linger),
      spool_budget_(temporaryDirectory(), kSpoolCeiling, [this] { return roomForSpools(); }) {}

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

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return listenFailure(port, "getsockname", errno);
  }
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(local).sin_port);

  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return listenFailure(port, "epoll_create1", errno);
  listener_ = std::move(fd);
  base_descriptors_ = countOpenDescriptors();
  seen_limit_.store(descriptorLimit());
  seen_store_.store(storeDescriptors());
  const std::size_t workers = workerBound();
  for (std::size_t i = 0; i < workers; ++i) startWorker();
  if (workers_.load() == 0) return listenFailure(port, "start workers", EAGAIN);
  return std::nullopt;
}

std::size_t Server::storeDescriptors() const {
  return store_descriptors_ ? store_descriptors_() : 0;
}

std::size_t Server::roomForSpools() const {
  // The spare descriptors the accept loop keeps are the spools' to take
  // (one aside for whatever else may open one), so a reply always finds a
  // place once the places before it are given back, however many clients
  // are connected.
  const std::size_t held =
      base_descriptors_ + open_.load() + lingerer_.count() + seen_store_.load() + 1;
  const std::size_t limit = seen_limit_.load();
  return held < limit ? limit - held : 0;
}

bool Server::descriptorsLeft() {
  const std::size_t in_use =
      base_descriptors_ + open_.load() + lingerer_.count() + spool_budget_.places();
  // Read at every accept: an operator may lower the limit of the running
  // process (prlimit), and one system call is little beside the accept.
  const std::size_t limit = descriptorLimit();
  const std::size_t store = storeDescriptors();
  seen_limit_.store(limit);
  seen_store_.store(store);
  return in_use + store + spareDescriptors(limit) < limit;
}

std::string Server::serve() {
  int delay_ms = 0;
  for (;;) {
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
    if (!temporaryAcceptError(error)) {
      return "accept tcp [::]:" + std::to_string(port_) + ": accept4: " + base::errorText(error);
    }
    delay_ms = delay_ms == 0 ? kFirstRetryMs : std::min(delay_ms * 2, kMaxRetryMs);
    logLine("http: Accept error: accept tcp [::]:" + std::to_string(port_) +
            ": accept4: " + base::errorText(error) + "; retrying in " + delayText(delay_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
}

void Server::adopt(base::UniqueFd fd, const sockaddr_storage& peer) {
  // Options that fail to set leave a connection that still works.
  (void)configureAccepted(fd.get());
  Connection* connection = nullptr;
  try {
    connection = new Connection(std::move(fd), peer, *this, &spool_budget_);
  } catch (const std::bad_alloc&) {
    // No memory for its record: this connection closes, the rest go on.
    try {
      logLine("http: panic serving " + peerText(peer) + ": std::bad_alloc\n");
    } catch (const std::bad_alloc&) {
      // Nor for the log line.
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connection->next = connections_;
    if (connections_ != nullptr) connections_->prev = connection;
    connections_ = connection;
  }
  open_.fetch_add(1);
  park(connection, Wait::kReadable);
}

void Server::park(Connection* connection, Wait wait) {
  epoll_event event{};
  event.events = (wait == Wait::kWritable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  event.data.ptr = connection;
  const int op = connection->polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  connection->polled = true;
  // Nothing of the connection is touched after the release: once it is in
  // the set, another worker may take it (and close it) at any moment.
  const int fd = connection->fd();
  connection->releaseForPark();
  if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0) {
    // Without a place in the set nobody would ever serve it again.
    close(connection);
  }
}

void Server::rearm(Connection* connection) {
  // EPOLLOUT fires at once on a socket with room, and the taking worker
  // sends the reply; on a full one it fires once the client reads.
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.ptr = connection;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection->fd(), &event) != 0) close(connection);
}

void Server::startWorker() {
  try {
    std::thread([this] { work(); }).detach();
    workers_.fetch_add(1);
  } catch (const std::exception&) {
    // No thread to be had (system_error, bad_alloc): the workers already
    // running carry on.
  }
}

void Server::work() {
  int failed_waits = 0;
  for (;;) {
    epoll_event event{};
    const int ready = ::epoll_wait(epoll_.get(), &event, kEventsPerWait, -1);
    if (ready != 1) {
      // EINTR is ordinary; any other failure of a valid set is not expected,
      // and must not turn into a spinning thread.
      if (ready < 0 && errno != EINTR) {
        failed_waits = std::min(failed_waits + 1, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << failed_waits));
      }
      continue;
    }
    failed_waits = 0;
    auto* connection = static_cast<Connection*>(event.data.ptr);
    connection->acquireOnTake();
    Wait wait = connection->advance(router_);
    // A deferred reply whose completion came in while the handler returned
    // is served on here; otherwise the completion re-arms the connection,
    // which is no longer this worker's to touch.
    while (wait == Wait::kResume) {
      if (!connection->parkForResume()) break;
      wait = connection->advance(router_);
    }
    if (wait != Wait::kResume) finish(connection, wait);
  }
}

void Server::finish(Connection* connection, Wait wait) {
  switch (wait) {
    case Wait::kReadable:
    case Wait::kWritable:
      park(connection, wait);
      return;
    case Wait::kLinger:
      lingerer_.add(connection->releaseSocket(), Lingerer::Kind::kRawReply);
      close(connection);
      return;
    case Wait::kLingerAfterReply:
      lingerer_.add(connection->releaseSocket(), Lingerer::Kind::kReply);
      close(connection);
      return;
    case Wait::kClose:
      close(connection);
      return;
    case Wait::kResume:
      return;  // the completion re-arms it
  }
}

void Server::close(Connection* connection) {
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (connection->prev != nullptr) connection->prev->next = connection->next;
    if (connection->next != nullptr) connection->next->prev = connection->prev;
    if (connections_ == connection) connections_ = connection->next;
  }
  delete connection;
  open_.fetch_sub(1);
  // A descriptor came free: a reply waiting for one may fit now.
  if (spool_budget_.waiting() > 0) spool_budget_.recheck();
}

}  // namespace notesd::server
