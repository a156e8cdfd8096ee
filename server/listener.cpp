#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/error_text.h"
#include "server/server.h"
#include "server/worker_loop.h"

namespace notesd::server {
namespace {

constexpr int kListenBacklog = 4096;
constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// A worker's loop for each this many descriptors the limit allows, at most.
constexpr std::size_t kDescriptorsPerLoop = 32;

// Descriptors open in this process now, or why they could not be counted.
base::Result<std::size_t> countOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return base::Result<std::size_t>::failure("opendir /proc/self/fd: " + base::errorText(errno));
  }
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  if (::closedir(dir) != 0) {
    return base::Result<std::size_t>::failure("closedir /proc/self/fd: " + base::errorText(errno));
  }
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor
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

base::Status listenFailure(std::uint16_t port, const char* call, const std::string& reason) {
  return base::Status::failure("listen tcp :" + std::to_string(port) + ": " + call + ": " + reason);
}

base::Status listenFailure(std::uint16_t port, const char* call, int error) {
  return listenFailure(port, call, base::errorText(error));
}

}  // namespace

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

std::size_t Server::workerBound() { return std::max(kMinWorkers, usableCores() * kWorkersPerCore); }

base::Status Server::listen(std::uint16_t port) {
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

base::Status Server::listenOn(base::UniqueFd fd) {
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
  // core, fewer start (one under the lowest), so that clients and what the
  // budget keeps for others still have room.
  const std::size_t workers = std::min(
      workerBound(), std::max<std::size_t>(1, base::descriptorLimit() / kDescriptorsPerLoop));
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
  // Why the first thread that could not be had was refused.
  std::string refused;
  for (std::unique_ptr<Loop>& loop : loops_) {
    try {
      Loop& mine = *loop;
      loop->thread = std::jthread([this, &mine] { work(mine); });
      workers_.fetch_add(1);
    } catch (const std::system_error& error) {
      // No thread to be had: the workers already running carry on, and this
      // loop is dropped below.
      if (refused.empty()) refused = base::errorText(error.code().value());
    } catch (const std::bad_alloc&) {
      if (refused.empty()) refused = base::errorText(ENOMEM);
    }
  }
  std::erase_if(loops_, [](const std::unique_ptr<Loop>& loop) { return !loop->thread.joinable(); });
  if (loops_.empty()) return listenFailure(port_, "start workers", refused);
  // Without /proc the count starts from none, as the reserve's spare
  // descriptors then cover those open already.
  const base::Result<std::size_t> open = countOpenDescriptors();
  opened_share_.set(open.ok() ? open.value() : 0);
  descriptors_.refresh();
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
  return base::Status::success();
}

}  // namespace notesd::server
