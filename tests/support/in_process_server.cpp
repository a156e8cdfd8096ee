#include "tests/support/in_process_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace notesd::testing {

server::Server& startServer(const std::function<void(server::Router&)>& add_routes) {
  auto* router = new server::Router;
  add_routes(*router);
  auto* server = new server::Server(*router);
  auto failure = server->listen(0);
  EXPECT_FALSE(failure.has_value()) << failure.value_or("");
  std::thread([server] { server->serve(); }).detach();
  return *server;
}

}  // namespace notesd::testing
