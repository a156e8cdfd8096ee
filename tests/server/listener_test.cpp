// The listener: a socket handed over already listening is served like one
// the server opened, and the options every accepted connection must have
// reach it through the listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "handler/router.h"
#include "server/server.h"
#include "tests/support/http_client.h"
#include "tests/support/sample_server.h"

namespace notesd::server {
namespace {

using handler::Reply;
using handler::Request;
using handler::Router;
using testing::RawClient;

// A loopback socket bound to a free port and listening; non-blocking when
// asked, as a service manager may hand one over.
base::UniqueFd listeningSocket(bool non_blocking) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  if (non_blocking) {
    EXPECT_EQ(::fcntl(fd.get(), F_SETFL, O_NONBLOCK), 0);
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  return ntohs(local.sin_port);
}

TEST(Listener, ServesOnASocketHandedOver) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    Router router;
    router.add("/hello", [](Request&, Reply& reply) { reply.write("hello"); });
    Server server(router);
    base::UniqueFd fd = listeningSocket(non_blocking);
    const std::uint16_t port = portOf(fd.get());
    ASSERT_TRUE(server.listenOn(std::move(fd)).ok());
    EXPECT_EQ(server.port(), port);
    base::Status served = base::Status::failure("not returned");
    std::thread serving([&] { served = server.serve(); });
    {
      RawClient client(port);
      for (int i = 0; i < 3; ++i) {
        client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(testing::maskDate(client.readReply().value_or("")), testing::helloReply("1.1"));
      }
    }
    server.stop();
    serving.join();
    // A blocking accept ended by stop(), not a spinning one that gave up.
    EXPECT_TRUE(served.ok()) << served.message();
  }
}

int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// What the server leaves to the listener: set there, the options reach every
// connection it accepts.
TEST(Listener, AcceptedConnectionsTakeTheListenersOptions) {
  base::UniqueFd listener = listeningSocket(false);
  ASSERT_TRUE(configureAccepted(listener.get()));
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(portOf(listener.get()));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(optionOf(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(optionOf(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(optionOf(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(optionOf(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(optionOf(accepted.get(), IPPROTO_TCP, TCP_KEEPCNT), 9);
}

}  // namespace
}  // namespace notesd::server
