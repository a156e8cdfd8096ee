/*
 * Runs servers on threads of the test process. Each instance owns its router, server and thread;
 * one meant for a single test ends with its pointer, while shared ones move into a locked list
 * that a gtest environment empties after the last test.
 */
#include "tests/support/in_process_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace notesd::testing {
namespace {

std::mutex shared_mutex;  // guards shared
std::vector<std::unique_ptr<InProcessServer>>* shared =
    new std::vector<std::unique_ptr<InProcessServer>>;

// Stops the shared servers once every test has run.
class StopSharedServers : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(shared_mutex);
    shared->clear();
  }
};

[[maybe_unused]] ::testing::Environment* const kStopSharedServers =
    ::testing::AddGlobalTestEnvironment(new StopSharedServers);

}  // namespace

InProcessServer::InProcessServer(const std::function<void(handler::Router&)>& add_routes,
                                 server::LingerTimes linger) {
  add_routes(router_);
  server_ = std::make_unique<server::Server>(router_, linger);
  const base::Status listening = server_->listen(0);
  EXPECT_TRUE(listening.ok()) << listening.message();
  if (listening.ok()) {
    // listen has succeeded before the thread starts, so a client can connect as soon as the
    // constructor returns.
    serving_ = std::jthread([server = server_.get()] { (void)server->serve(); });
  }
}

InProcessServer::~InProcessServer() {
  // stop must come first, as join waits for serve to return. After a failed listen there is no
  // thread to join.
  server_->stop();
  if (serving_.joinable()) serving_.join();
}

std::unique_ptr<InProcessServer> startServer(
    const std::function<void(handler::Router&)>& add_routes, server::LingerTimes linger) {
  return std::make_unique<InProcessServer>(add_routes, linger);
}

server::Server& startSharedServer(const std::function<void(handler::Router&)>& add_routes) {
  auto running = startServer(add_routes);
  server::Server& server = running->server();
  std::lock_guard<std::mutex> lock(shared_mutex);
  // The reference stays good when the list grows, since only the pointers move.
  shared->push_back(std::move(running));
  return server;
}

}  // namespace notesd::testing
