// Stopping a server: the accept loop returns, the workers end, and every
// connection closes, one waiting for a deferred reply only once the reply
// has come in (so that its completion never meets a closed connection).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "handler/router.h"
#include "server/server.h"
#include "server/spool.h"
#include "tests/support/http_client.h"
#include "tests/support/wait_for.h"

namespace notesd::server {
namespace {

using handler::Reply;
using handler::Request;
using handler::Resume;
using handler::Router;
using namespace std::chrono_literals;
using testing::RawClient;

void addHello(Router& router) {
  router.add("/hello", [](Request&, Reply& reply) { reply.write("hello"); });
}

TEST(Stopping, ClosesEveryConnectionAndEndsEveryThread) {
  Router router;
  addHello(router);
  Server server(router);
  ASSERT_TRUE(server.listen(0).ok());
  base::Status served = base::Status::failure("not returned");
  std::thread serving([&] { served = server.serve(); });

  // One connection kept alive after a reply, one idle from the start.
  RawClient kept(server.port());
  kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.readReply().has_value());
  RawClient idle(server.port());
  ASSERT_TRUE(testing::waitFor([&] { return server.openConnections() == 2; }));
  EXPECT_GT(server.workerThreads(), 0u);

  server.stop();
  serving.join();
  EXPECT_TRUE(served.ok()) << served.message();
  EXPECT_EQ(server.openConnections(), 0u);
  EXPECT_EQ(server.workerThreads(), 0u);
  EXPECT_TRUE(kept.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
  server.stop();  // a second stop does nothing
}

TEST(Stopping, BeforeListeningOrServing) {
  Router router;
  {
    Server never_listened(router);
    never_listened.stop();
  }
  Server never_served(router);
  ASSERT_TRUE(never_served.listen(0).ok());
  never_served.stop();
  EXPECT_TRUE(never_served.serve().ok());  // returns at once once stopped
}

// A reply deferred to another thread: stop() waits for its completion, then
// closes the connection; the completion finds it still there.
TEST(Stopping, WaitsForADeferredReply) {
  std::thread completer;
  std::atomic<bool> deferred{false};
  std::atomic<bool> completing{false};
  Router router;
  router.add("/later", [&](Request&, Reply& reply) {
    Resume resume = reply.defer();
    deferred = true;
    completer = std::thread([resume, &completing] {
      std::this_thread::sleep_for(300ms);
      completing = true;
      resume.complete([](Reply& late) { late.write("late"); });
    });
  });
  Server server(router);
  ASSERT_TRUE(server.listen(0).ok());
  std::thread serving([&] { (void)server.serve(); });

  RawClient client(server.port());
  client.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::waitFor([&] { return deferred.load(); }));
  server.stop();
  EXPECT_TRUE(completing.load());  // stop() returned after the completion began
  serving.join();
  completer.join();
  EXPECT_EQ(server.openConnections(), 0u);
  EXPECT_TRUE(client.closedByPeer());
}

// A body too long for a worker, being made by a producer when stop() comes:
// stop() waits until the producer has put the connection back, then closes
// it and ends the producers too.
TEST(Stopping, WaitsForABodyAProducerMakes) {
  constexpr std::size_t kPieces = 2 * kSpoolMemory / handler::kStreamPiece;
  std::atomic<bool> making{false};
  std::atomic<bool> made{false};
  Router router;
  router.add("/long", [&](Request&, Reply& reply) {
    reply.whenRoomToSpool([&](Reply& body) {
      for (std::size_t i = 0; i < kPieces; ++i) {
        if (i == kPieces / 2 + 1) {
          making = true;
          std::this_thread::sleep_for(300ms);
        }
        body.writePiece(std::string(handler::kStreamPiece, 'l'));
      }
      body.endPieces();
      made = true;
    });
  });
  Server server(router);
  ASSERT_TRUE(server.listen(0).ok());
  std::thread serving([&] { (void)server.serve(); });

  RawClient client(server.port());
  client.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::waitFor([&] { return making.load(); }));
  server.stop();
  EXPECT_TRUE(made.load());  // stop() returned after the body was made
  serving.join();
  EXPECT_EQ(server.openConnections(), 0u);
  EXPECT_EQ(server.spoolBudget().places(), 0u);
  EXPECT_TRUE(client.closedByPeer());
}

}  // namespace
}  // namespace notesd::server
