// Connection: one accepted TCP connection and the code that serves the
// requests on it, one after another. A connection is used by one worker at a
// time: the worker that took it from the poller, until it parks it again.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "server/conn_io.h"
#include "server/router.h"

namespace notesd::server {

struct Connection {
  Connection(base::UniqueFd fd, const sockaddr_storage& peer_address)
      : io(std::move(fd)), peer(peer_address) {}

  ConnIo io;
  sockaddr_storage peer;
  // Some clients follow a POST body with stray line ends: up to this many
  // CR or LF bytes before the next request line are skipped.
  int line_ends_to_skip = 0;
  // Whether the descriptor is in the poller's epoll set.
  bool polled = false;
  // Links of the server's list of open connections.
  Connection* prev = nullptr;
  Connection* next = nullptr;
};

enum class Served { kKeepOpen, kClose };

// Reads one request off the connection and answers it: a raw reply for what
// cannot be read, otherwise the router's or a handler's reply. kClose when
// the connection must be closed (or already is). kKeepOpen also when only
// skipped line ends had arrived: the connection is idle again.
Served serveRequest(Connection& connection, const Router& router);

// "host:port" of the peer, an IPv6 host in brackets.
std::string peerText(const sockaddr_storage& peer);

}  // namespace notesd::server
