// Randomly mutated requests (a fixed seed, so every run sends the same ones)
// against an in-process server: none may crash it, overread a buffer (the
// sanitizer build watches), or wedge it; it still answers afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "handler/router.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"

namespace notesd::server {
namespace {

using handler::Reply;
using handler::Request;
using handler::Router;

// "/p" lists the parameter names with their counts, then 700 "x" for each
// byte of "n": sizes on both sides of the 2,048-byte reply buffer.
void addCountingRoute(Router& router) {
  router.add("/p", [](Request& request, Reply& reply) {
    std::string text;
    for (const auto& [name, values] : request.params().map()) {
      text += name + "=" + std::to_string(values.size()) + ";";
    }
    reply.write(text + std::string(request.params().value("n").size() * 700, 'x'));
  });
}

std::uint16_t mutationServer() {
  static std::uint16_t port = testing::startSharedServer(addCountingRoute).port();
  return port;
}

TEST(MutatedRequests, NeitherCrashNorWedgeTheServer) {
  const std::string seeds[] = {
      "POST /p?n=abc&x=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5\r\na=b&c\r\n3;x=y\r\n=dd\r\n"
      "0\r\nT: v\r\n\r\nGET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded; "
      "a=\"b\\\"c\"; d=e\r\nContent-Length: 7\r\n\r\nn=12345\r\n\r\nOPTIONS * HTTP/1.1\r\n"
      "Host: x\r\nContent-Length: 2\r\n\r\nabHEAD //p/../p?n=1 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "CONNECT h:1 HTTP/1.1\r\n\r\nGET http://u@h:8/p?%41=%zz HTTP/1.1\r\nHost: h\r\n"
      "X: a\r\n b\r\n\r\n",
  };
  const char alphabet[] = "\r\n :;%?&=/*0123456789abcdefABCDEF\t\"\\x-.,";
  std::mt19937 random(20261221);
  for (int i = 0; i < 400; ++i) {
    std::string request = seeds[random() % 4];
    int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % (request.size() + 1);
      switch (random() % 4) {
        case 0:
          if (at < request.size()) request.erase(at, 1 + random() % 4);
          break;
        case 1:
          request.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
          break;
        case 2:
          if (at < request.size()) request[at] = static_cast<char>(random());
          break;
        default:
          request.insert(at, request.substr(random() % request.size(), random() % 30));
          break;
      }
    }
    SCOPED_TRACE(request);
    // The client half-closes, so every request ends: the server must answer
    // or close, never wait.
    testing::RawClient client(mutationServer());
    ASSERT_TRUE(client.connected());
    client.send(request);
    client.shutdownWrite();
    client.readAll(5000);
    ASSERT_TRUE(client.closedByPeer(5000));
  }
  std::string reply = testing::exchange(
      mutationServer(), "GET /p?n=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace notesd::server
