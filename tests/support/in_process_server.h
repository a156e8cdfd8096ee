// Servers inside the test process: a router the test fills, a server on an
// ephemeral loopback port, serving on a thread of its own. A server started
// by a test is stopped when the test lets it go; one shared by the tests of
// a binary is stopped once the last of them has run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "handler/router.h"
#include "server/lingerer.h"
#include "server/server.h"

namespace notesd::testing {

class InProcessServer {
 public:
  // Registers the routes `add_routes` gives, listens (failing the test when
  // it cannot) and serves; closing connections wait as `linger` says.
  InProcessServer(const std::function<void(handler::Router&)>& add_routes,
                  server::LingerTimes linger);
  // Stops the server (every connection closes) and joins its thread.
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  server::Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  handler::Router router_;
  std::unique_ptr<server::Server> server_;
  std::jthread serving_;
};

// A server for one test, stopped when the pointer goes.
std::unique_ptr<InProcessServer> startServer(const std::function<void(handler::Router&)>& add_routes,
                                             server::LingerTimes linger = {});

// A server shared by the tests of this binary: started now, stopped after
// the last test.
server::Server& startSharedServer(const std::function<void(handler::Router&)>& add_routes);

}  // namespace notesd::testing
