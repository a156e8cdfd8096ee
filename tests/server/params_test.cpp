// Gathering request parameters on the wire: query and URL-encoded body, which
// methods and media types take a body, body values first, the 10 MiB limit.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_client.h"
#include "tests/support/sample_server.h"

namespace notesd::server {
namespace {

// "/p" of the sample server answers with every parameter as name=value
// lines, in name order, and "incomplete" when gathering reported a failure.
std::uint16_t paramServer() { return testing::sample::port(); }

// The body of the reply to one request.
std::string bodyOf(std::string_view method, std::string_view query, std::string_view content_type,
                   std::string_view body) {
  std::string request = std::string(method) + " /p" + std::string(query) +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  std::string reply = testing::exchange(paramServer(), request);
  std::size_t start = reply.find("\r\n\r\n");
  return start == std::string::npos ? "no reply: " + reply : reply.substr(start + 4);
}

constexpr const char* kForm = "application/x-www-form-urlencoded";

TEST(Params, WhichRequestsTakeBodyValues) {
  struct Case {
    const char* name;
    const char* method;
    const char* content_type;
    const char* expected;
  } cases[] = {
      {"post form", "POST", kForm, "user=a\nuser=b\n"},
      {"put form", "PUT", kForm, "user=a\nuser=b\n"},
      {"patch form", "PATCH", kForm, "user=a\nuser=b\n"},
      {"get ignores the body", "GET", kForm, "user=b\n"},
      {"lower-case post is another method", "post", kForm, "user=b\n"},
      {"upper-case media type", "POST", "APPLICATION/X-WWW-FORM-URLENCODED", "user=a\nuser=b\n"},
      {"charset parameter", "POST", "application/x-www-form-urlencoded; charset=utf-8",
       "user=a\nuser=b\n"},
      {"multipart", "POST", "multipart/form-data; boundary=x", "user=b\n"},
      {"no content type", "POST", "", "user=b\n"},
      {"repeated parameter", "POST", "application/x-www-form-urlencoded; a=1; A=2", "user=b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bodyOf(c.method, "?user=b", c.content_type, "user=a"), c.expected);
  }
}

TEST(Params, QueryPiecesAreDecodedOrDropped) {
  EXPECT_EQ(bodyOf("GET", "?user=a;b&x=%41&y=a+b&z=a%2Bb&bare&empty=&=v", "", ""),
            "=v\nbare=\nempty=\nx=A\ny=a b\nz=a+b\nincomplete\n");
  EXPECT_EQ(bodyOf("GET", "?user=%zz&u=%4", "", ""), "incomplete\n");
}

TEST(Params, BodyOfTenMebibytesIsTheLimit) {
  const std::size_t limit = 10 * 1024 * 1024;
  // "data=" and then filler up to exactly the limit: used.
  std::string exact = "data=" + std::string(limit - 5, 'x');
  std::string reply = bodyOf("POST", "?user=q", kForm, exact);
  EXPECT_NE(reply.find("\r\ndata=xxxxx"), std::string::npos);  // inside the first chunk
  EXPECT_NE(reply.find("x\nuser=q\n"), std::string::npos);
  EXPECT_EQ(reply.find("incomplete"), std::string::npos);
  // One byte more: no body values at all, the query still counts.
  EXPECT_EQ(bodyOf("POST", "?user=q", kForm, exact + "x"), "user=q\nincomplete\n");
}

TEST(Params, ChunkedFormBodyIsDecoded) {
  std::string request =
      "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "4\r\nuser\r\n3;ext=1\r\n=ab\r\n0\r\nTrailer: dropped\r\n\r\n";
  std::string reply = testing::exchange(paramServer(), request);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "user=ab\n");
}

}  // namespace
}  // namespace notesd::server
