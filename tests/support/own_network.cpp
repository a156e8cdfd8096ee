#include "tests/support/own_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/unique_fd.h"

namespace notesd::testing {
namespace {

bool own_network = false;

// A new namespace has only a loopback device, and that one is down.
bool loopbackUp() {
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
}

// Whether a listener could take the port on every address, as the service's
// does. A connect would miss a listener on another address only.
bool portFree(std::uint16_t port) {
  base::UniqueFd sock(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  int on = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  return bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::optional<std::string> ownPort(std::uint16_t port) {
  if (!own_network && unshare(CLONE_NEWNET) == 0) {
    if (!loopbackUp()) return "cannot bring up loopback in the test's network namespace";
    own_network = true;
  }
  if (own_network || portFree(port)) return std::nullopt;
  return "port " + std::to_string(port) +
         " is in use by another process; stop it or run the tests as root";
}

bool inOwnNetwork() { return own_network; }

}  // namespace notesd::testing
