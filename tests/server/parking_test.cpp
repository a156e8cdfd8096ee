// Slow and stalled clients park their connections instead of holding worker
// threads: a head or a form body that arrives in pieces, and a reply the
// client does not read. Others are served meanwhile, and the stalled ones
// complete once their bytes move.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/router.h"
#include "server/server.h"
#include "server/spool.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"
#include "tests/support/wait_for.h"

namespace notesd::server {
namespace {

using handler::Reply;
using handler::Request;
using handler::Router;
using testing::maskDate;
using testing::RawClient;

void addParkingRoutes(Router& router) {
  router.add("/echo", [](Request& request, Reply& reply) {
    reply.write("a=" + std::string(request.params().value("a")));
  });
  router.add("/big", [](Request&, Reply& reply) { reply.write(std::string(8 << 20, 'x')); });
}

Server& parkingServer() {
  static Server& server = testing::startSharedServer(addParkingRoutes);
  return server;
}

// Far more than the workers: were a stalled client to hold one, the others
// would wait for it.
constexpr int kStalled = 200;

const std::string kEchoed =
    "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 4\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\na=hi";

TEST(Parking, StalledHeadsAndBodiesHoldNoWorker) {
  Server& server = parkingServer();
  std::vector<std::unique_ptr<RawClient>> heads, bodies;
  for (int i = 0; i < kStalled; ++i) {
    heads.push_back(std::make_unique<RawClient>(server.port()));
    heads.back()->send("GET /echo?a=hi HTTP/1.1\r\nHo");
    bodies.push_back(std::make_unique<RawClient>(server.port()));
    bodies.back()->send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 4\r\n\r\na=");
  }
  // Connections of earlier tests may close meanwhile: the stalled ones are
  // counted alone.
  ASSERT_TRUE(testing::waitFor([&] { return server.openConnections() >= 2 * kStalled; }));

  // Another client is served meanwhile.
  RawClient other(server.port());
  other.send("GET /echo?a=hi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(other.readReply().value_or("none")), kEchoed);

  // The stalled ones resume where they stopped.
  for (auto& client : heads) client->send("st: x\r\n\r\n");
  for (auto& client : bodies) client->send("hi");
  for (auto& client : heads) EXPECT_EQ(maskDate(client->readReply().value_or("none")), kEchoed);
  for (auto& client : bodies) EXPECT_EQ(maskDate(client->readReply().value_or("none")), kEchoed);
}

TEST(Parking, AReplyTheClientDoesNotReadHoldsNoWorker) {
  Server& server = parkingServer();
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(std::make_unique<RawClient>(server.port()));
    readers.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Each reply is far larger than the socket buffers, so every one of them
  // waits for room; on a machine of fewer than 40 cores they outnumber the
  // workers, and a worker blocked in send would leave the next client
  // unserved.
  RawClient other(server.port());
  other.send("GET /echo?a=hi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(other.readReply().value_or("none")), kEchoed);
  // Read at last, every reply arrives whole.
  for (auto& client : readers) {
    const std::string reply = client->readReply().value_or("");
    EXPECT_NE(reply.find("\r\n\r\n"), std::string::npos);
    EXPECT_GT(reply.size(), std::size_t{8} << 20);
  }
}

// A body too long to make on a worker (it grows past what a reply keeps in
// memory) is made by a producer thread: while it is being made, every other
// connection is served, those its own worker serves among them.
TEST(SpooledReply, ALongBodyHoldsUpNoOtherConnection) {
  constexpr std::size_t kPieces = 2 * kSpoolMemory / handler::kStreamPiece;
  std::atomic<int> runs{0};
  std::atomic<bool> making{false};
  std::atomic<bool> release{false};
  Router router;
  addParkingRoutes(router);
  router.add("/long", [&](Request&, Reply& reply) {
    reply.whenRoomToSpool([&](Reply& body) {
      runs.fetch_add(1);
      for (std::size_t i = 0; i < kPieces; ++i) {
        // Past memory, the body waits until the others were served.
        if (i == kPieces / 2 + 1) {
          making = true;
          EXPECT_TRUE(testing::waitFor([&] { return release.load(); }));
        }
        body.writePiece(std::string(handler::kStreamPiece, 'l'));
      }
      body.endPieces();
    });
  });
  Server server(router);
  ASSERT_TRUE(server.listen(0).ok());
  std::thread serving([&] { (void)server.serve(); });

  RawClient lister(server.port());
  lister.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::waitFor([&] { return making.load(); }));
  // Connections go to the workers in turn: two rounds of them.
  std::size_t served = 0;
  for (; served < 2 * server.workerThreads(); ++served) {
    RawClient other(server.port());
    other.send("GET /echo?a=hi HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::optional<std::string> echoed = other.readReply();
    if (!echoed) break;
    EXPECT_EQ(maskDate(*echoed), kEchoed);
  }
  release = true;
  EXPECT_EQ(served, 2 * server.workerThreads());
  const std::optional<std::string> listed = lister.readReply();
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(listed->find(std::string(kSpoolMemory, 'l')), std::string::npos);
  EXPECT_EQ(runs.load(), 2);
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace notesd::server
