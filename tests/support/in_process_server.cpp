#include "tests/support/in_process_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait_for.h"

namespace notesd::testing {
namespace {

std::mutex started_mutex;  // guards started
std::vector<server::Server*>* started = new std::vector<server::Server*>;

// Once every test has run, and so every client of a test has gone, waits
// until the servers have closed their side too: a server notices a client
// that leaves, and a connection still open at exit is one it missed. The
// wait also keeps the process from ending while a worker is still closing.
class ServersSettle : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(started_mutex);
    for (server::Server* server : *started) {
      EXPECT_TRUE(waitFor([server] { return server->openConnections() == 0; }))
          << server->openConnections() << " connections still open after the last test";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kServersSettle =
    ::testing::AddGlobalTestEnvironment(new ServersSettle);

}  // namespace

server::Server& startServer(const std::function<void(server::Router&)>& add_routes,
                            server::LingerTimes linger) {
  auto* router = new server::Router;
  add_routes(*router);
  auto* server = new server::Server(*router, linger);
  auto failure = server->listen(0);
  EXPECT_FALSE(failure.has_value()) << failure.value_or("");
  {
    std::lock_guard<std::mutex> lock(started_mutex);
    started->push_back(server);
  }
  std::thread([server] { server->serve(); }).detach();
  return *server;
}

}  // namespace notesd::testing
