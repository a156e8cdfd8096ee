#include "server/inherited_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_text.h"

namespace notesd::server {
namespace {

// The failures read as the ones of opening the port, which they replace.
base::Status failure(const std::string& detail) {
  return base::Status::failure("listen tcp :3000: " + detail);
}

std::optional<long> decimal(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

int socketOption(int fd, int option, int& value) {
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length);
}

}  // namespace

base::Result<int> handedDescriptors(const char* listen_pid, const char* listen_fds, pid_t self) {
  using Count = base::Result<int>;
  if (listen_pid == nullptr || listen_fds == nullptr) return 0;
  auto pid = decimal(listen_pid);
  if (!pid) {
    return Count::failure(
        failure("LISTEN_PID is not a process id: \"" + std::string(listen_pid) + "\""));
  }
  if (*pid != self) return 0;
  auto count = decimal(listen_fds);
  if (!count) {
    return Count::failure(
        failure("LISTEN_FDS is not a count: \"" + std::string(listen_fds) + "\""));
  }
  if (*count == 0) return 0;
  // Only one listener is served: a second one handed over would be
  // silently left unserved.
  if (*count != 1) {
    return Count::failure(
        failure(std::to_string(*count) +
                " descriptors handed over; the service takes one listening socket"));
  }
  return 1;
}

base::Result<base::UniqueFd> takeListener(int fd) {
  using Taken = base::Result<base::UniqueFd>;
  const std::string name = "descriptor " + std::to_string(fd) + " handed over";
  int type = 0, listening = 0, domain = 0;
  if (socketOption(fd, SO_TYPE, type) != 0 || socketOption(fd, SO_ACCEPTCONN, listening) != 0 ||
      socketOption(fd, SO_DOMAIN, domain) != 0) {
    return Taken::failure(failure(name + ": " + base::errorText(errno)));
  }
  if (type != SOCK_STREAM || listening == 0 || (domain != AF_INET && domain != AF_INET6)) {
    return Taken::failure(failure(name + " is not a listening TCP socket"));
  }
  // The accept loop blocks in accept4, and no program the service starts
  // may inherit the listener.
  const int flags = fcntl(fd, F_GETFL);
  const bool made_blocking = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  if (!made_blocking || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Taken::failure(failure(name + ": fcntl: " + base::errorText(errno)));
  }
  return base::UniqueFd(fd);
}

base::Result<base::UniqueFd> takeInheritedListener() {
  const base::Result<int> handed =
      handedDescriptors(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), getpid());
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
  if (!handed.ok()) return base::Result<base::UniqueFd>::failure(handed.status());
  if (handed.value() == 0) return base::UniqueFd();
  return takeListener(kFirstHandedFd);
}

}  // namespace notesd::server
