#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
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

void configureAccepted(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = kKeepAliveSeconds;
  int probes = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

Server::Server(const Router& router) : router_(router) {}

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
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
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
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(local).sin_port);

  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return listenFailure(port, "epoll_create1", errno);
  listener_ = std::move(fd);
  startWorker();
  return std::nullopt;
}

std::string Server::serve() {
  int delay_ms = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (!temporaryAcceptError(error)) {
        return "accept tcp [::]:" + std::to_string(port_) + ": accept4: " + base::errorText(error);
      }
      delay_ms = delay_ms == 0 ? kFirstRetryMs : std::min(delay_ms * 2, kMaxRetryMs);
      logLine("http: Accept error: accept tcp [::]:" + std::to_string(port_) +
              ": accept4: " + base::errorText(error) + "; retrying in " + delayText(delay_ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      continue;
    }
    delay_ms = 0;
    configureAccepted(fd);
    auto* connection = new Connection(base::UniqueFd(fd), peer);
    adopt(connection);
    park(connection);
  }
}

void Server::park(Connection* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = connection;
  int op = connection->polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  connection->polled = true;
  if (::epoll_ctl(epoll_.get(), op, connection->io.fd(), &event) != 0) {
    // Without a place in the set nobody would ever serve it again.
    close(connection);
  }
}

void Server::startWorker() {
  waiting_.fetch_add(1);
  workers_.fetch_add(1);
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the workers already running carry on.
    waiting_.fetch_sub(1);
    workers_.fetch_sub(1);
  }
}

void Server::work() {
  for (;;) {
    epoll_event event{};
    int ready = ::epoll_wait(epoll_.get(), &event, 1, -1);
    if (ready != 1) continue;
    // The last waiting worker starts another before it gets busy.
    if (waiting_.fetch_sub(1) == 1) startWorker();
    serveReady(static_cast<Connection*>(event.data.ptr));
    std::size_t waiting = waiting_.load();
    do {
      if (waiting >= kWarmWorkers) {
        workers_.fetch_sub(1);
        return;
      }
    } while (!waiting_.compare_exchange_weak(waiting, waiting + 1));
  }
}

void Server::serveReady(Connection* connection) {
  for (;;) {
    if (connection->io.buffered().empty()) {
      FillResult r = connection->io.fillNow();
      if (r == FillResult::kWouldBlock) {
        connection->io.releaseBufferIfEmpty();
        park(connection);
        return;
      }
      if (r == FillResult::kClosed) break;
    }
    if (serveRequest(*connection, router_) == Served::kClose) break;
  }
  close(connection);
}

void Server::adopt(Connection* connection) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connection->next = connections_;
  if (connections_ != nullptr) connections_->prev = connection;
  connections_ = connection;
  ++open_;
}

void Server::close(Connection* connection) {
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (connection->prev != nullptr) connection->prev->next = connection->next;
    if (connection->next != nullptr) connection->next->prev = connection->prev;
    if (connections_ == connection) connections_ = connection->next;
    --open_;
  }
  delete connection;
}

std::size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return open_;
}

}  // namespace notesd::server
