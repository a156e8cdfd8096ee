// The route table on the wire: exact paths for every method, the cleaning
// redirect, 404, the target "*" and CONNECT, against an in-process server.
#include <gtest/gtest.h>

#include <string>

#include "handler/router.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"

namespace notesd::server {
namespace {

using handler::Reply;
using handler::Request;
using handler::Router;
using testing::exchange;
using testing::maskDate;

// The four paths answer with the method and path they saw.
void addEchoRoutes(Router& router) {
  for (const char* path : {"/get", "/new", "/replace", "/remove"}) {
    router.add(path, [path](Request& request, Reply& reply) {
      reply.write(std::string("hit ") + path + " by " + std::string(request.method()));
    });
  }
}

std::uint16_t echoServer() {
  static std::uint16_t port = testing::startSharedServer(addEchoRoutes).port();
  return port;
}

std::string get(std::string_view target, std::string_view method = "GET") {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  return maskDate(exchange(echoServer(), request));
}

TEST(Routing, ExactPathsForEveryMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/get", "hit /get by GET"},
      {"DELETE", "/remove?user=a&id=b", "hit /remove by DELETE"},
      {"POST", "/new", "hit /new by POST"},
      {"BREW", "/replace", "hit /replace by BREW"},
      {"GET", "/%67et?user=a", "hit /get by GET"},  // an escaped g
      {"CONNECT", "/get", "hit /get by CONNECT"},
      {"GET", "http://example.com/get?user=a", "hit /get by GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string body = c.body;
    EXPECT_EQ(get(c.target, c.method),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                  body);
  }
}

TEST(Routing, UnknownPathsAre404) {
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n"
      "Connection: close\r\n\r\n404 page not found\n";
  for (const char* target : {"/get/", "/Get", "/get/x", "/", "/%2Fget", "/nope?user=a"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target), not_found);
  }
  // CONNECT to an authority has an empty path, which nothing matches.
  EXPECT_EQ(get("example.com:443", "CONNECT"), not_found);
  // CONNECT paths are not cleaned, so this one is not redirected either.
  EXPECT_EQ(get("//get", "CONNECT"), not_found);
}

TEST(Routing, UncleanPathsRedirect) {
  for (const char* target : {"//get?user=a", "/x/../get?user=a", "/./get?user=a"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Location: /get?user=a\r\nDate: *\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
              "<a href=\"/get?user=a\">Moved Permanently</a>.\n\n");
  }
  // HEAD: the headers of GET, its length included, and no body.
  EXPECT_EQ(get("/x/../get?user=a", "HEAD"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /get?user=a\r\nDate: *\r\nContent-Length: 46\r\nConnection: close\r\n"
            "\r\n");
  EXPECT_EQ(get("//get?user=a", "POST"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /get?user=a\r\nDate: *\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The anchor escapes what HTML would read as markup; an empty query adds no "?".
  EXPECT_EQ(get("//get?a=1&b='<>\""),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /get?a=1&b='<>\"\r\nDate: *\r\nContent-Length: 68\r\n"
            "Connection: close\r\n\r\n"
            "<a href=\"/get?a=1&amp;b=&#39;&lt;&gt;&#34;\">Moved Permanently</a>.\n\n");
  EXPECT_NE(get("//get?").find("Location: /get\r\n"), std::string::npos);
}

// A cleaned path that would start "/\" must not send a browser to another
// host ("/\evil.example" reads as "//evil.example"): backslashes go out
// escaped (the query stays as sent: it cannot change the host).
TEST(Routing, RedirectsNeverNameAnotherHost) {
  for (const char* target :
       {"//\\evil.example", "/x/..//\\evil.example/", "/.\\x/../\\evil.example"}) {
    SCOPED_TRACE(target);
    const std::string reply = get(target, "POST");
    EXPECT_NE(reply.find("Location: /%5Cevil.example"), std::string::npos) << reply;
  }
  // The escaped form is the same path: it is not redirected again.
  EXPECT_EQ(get("/%5Cevil.example").substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST(Routing, AsteriskTargetIs400) {
  EXPECT_EQ(get("*"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(maskDate(exchange(echoServer(), "GET * HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace notesd::server
