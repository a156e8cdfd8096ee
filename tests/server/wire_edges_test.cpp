// HTTP/1.x on the wire, the less travelled paths: replies the server makes
// itself while a body is still announced, line ends between requests, the
// HTTP/2 preface, redirects of raw bytes, late statuses, faults, and framing
// of HTTP/1.0 keep-alive and HEAD replies. Dates are masked; everything else
// is compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server.h"
#include "tests/support/http_client.h"
#include "tests/support/sample_server.h"
#include "tests/support/wait_for.h"
#include "tests/support/wire_cases.h"

namespace notesd::server {
namespace {

using testing::kRawBadRequest;
using testing::maskDate;
using testing::RawClient;
using testing::WireCase;
namespace sample = testing::sample;

const std::string kHello10 = testing::helloReply("1.0");

// The closing 417 and the 400 of "*" run no endpoint, so they do not wait for the body.
TEST(WireEdges, ServerMadeClosingRepliesDoNotWaitForTheBody) {
  const WireCase cases[] = {
      {"unknown expectation",
       "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: bogus\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"target *", "GET * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(sample::port());
    client.send(c.request);  // the body is never sent
    EXPECT_EQ(maskDate(client.readReply(false, 2000).value_or("no reply")), c.reply);
  }
}

// Line ends skipped after a POST leave the connection open and idle, waiting
// for its next request.
TEST(WireEdges, LineEndsAfterPostLeaveTheConnectionIdle) {
  Server& server = testing::sampleServer();
  std::vector<RawClient> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(sample::port());
    idle.back().send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n\r\n");
  }
  for (auto& client : idle) ASSERT_TRUE(client.readReply().has_value());
  EXPECT_TRUE(testing::waitFor([&] { return server.openConnections() >= 20; }));
  // The skipped line ends do not spoil the next request.
  idle.front().send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(maskDate(idle.front().readAll()), kHello10);
}

// Only "PRI * HTTP/2.0" and the empty line is the preface; other 2.0 requests get 505.
TEST(WireEdges, PriWithHeaderLinesIsAnUnsupportedVersion) {
  const std::string version =
      "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "505 HTTP Version Not Supported: unsupported protocol version";
  sample::runCases({
      {"a header line", "PRI * HTTP/2.0\r\nX-A: 1\r\n\r\n", version},
      {"a Host line", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", version},
  });
}

// The Location of a redirect is the cleaned path, "?" and the query as sent.
TEST(WireEdges, LocationHoldsTheTargetAsSent) {
  const std::string target = "/caf\xc3\xa9?q=\xc3\xa9";
  const std::string body = "<a href=\"" + target + "\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(sample::send("GET /" + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: " +
                target + "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
}

// The status is 200 unless the endpoint set another one before writing its body.
TEST(WireEdges, StatusSetAfterTheBodyIsIgnored) {
  EXPECT_EQ(sample::send("GET /late HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 4\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nlate");
}

// HTTP/1.0 keep-alive needs a known length or HEAD; HEAD without a length keeps HTTP/1.1 open.
TEST(WireEdges, KeepAliveAroundRepliesWithoutLength) {
  const std::string body(2049, 'x');
  const std::string next = "GET /hello HTTP/1.0\r\n\r\n";
  sample::runCases({
      {"HTTP/1.0 keep-alive, body past the buffer",
       "GET /big?n=2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next,
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body},
      {"HTTP/1.0 keep-alive HEAD",
       "HEAD /big?n=2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next,
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\n" +
           kHello10},
      {"HTTP/1.1 HEAD", "HEAD /big?n=2049 HTTP/1.1\r\nHost: x\r\n\r\n" + next,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kHello10},
  });
}

// OPTIONS * reads at most 4,096 bytes of body; past that the connection
// closes. A client that asked for the go-ahead gets none, and the body it
// sends all the same is read and dropped as without Expect.
TEST(WireEdges, OptionsAsteriskBodyLimit) {
  const std::string next = "GET /hello HTTP/1.0\r\n\r\n";
  const std::string expect = "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
  sample::runCases({
      {"5 bytes after Expect", expect + "Content-Length: 5\r\n\r\nabcde" + next,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + kHello10},
      {"4096 bytes after Expect",
       expect + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'a') + next,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + kHello10},
      {"chunked after Expect",
       expect + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + kHello10},
      {"4097 bytes after Expect",
       expect + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'a') + next,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
      {"4096 bytes",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'a') +
           next,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + kHello10},
      {"4097 bytes",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'a') +
           next,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
  });
}

// Only after a POST, at most four line ends are skipped; others make an empty request line.
TEST(WireEdges, LineEndsBetweenRequests) {
  const std::string hello11 = testing::helloReply("1.1");
  const std::string next = "GET /hello HTTP/1.0\r\n\r\n";
  sample::runCases({
      {"four LF after a POST", "POST /hello HTTP/1.1\r\nHost: x\r\n\r\n\n\n\n\n" + next,
       hello11 + kHello10},
      {"five LF after a POST", "POST /hello HTTP/1.1\r\nHost: x\r\n\r\n\n\n\n\n\n" + next,
       hello11 + kRawBadRequest},
      {"CRLF after a GET", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n\r\n" + next,
       hello11 + kRawBadRequest},
  });
}

// A body that cannot be read gives no body values and is reported; the query counts; the
// connection closes.
TEST(WireEdges, BodyCutShortLeavesTheQuery) {
  RawClient client(sample::port());
  client.send(
      "POST /p?user=q HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\nuser=a");
  client.shutdownWrite();
  EXPECT_EQ(maskDate(client.readAll()),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 18\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\nuser=q\nincomplete\n");
}

// Expect: an empty value asks for nothing, and HTTP/1.0 gets no interim reply.
TEST(WireEdges, ExpectEdges) {
  sample::runCases({
      {"empty Expect", "GET /hello HTTP/1.0\r\nExpect:\r\n\r\n", kHello10},
      {"100-continue on HTTP/1.0",
       "POST /p HTTP/1.0\r\nExpect: 100-continue\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\na=1\n"},
      {"unknown expectation on HTTP/1.0 keep-alive",
       "GET /hello HTTP/1.0\r\nExpect: bogus\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
  });
}

// A header line that begins with a space or tab is not joined to the one
// before: the request is refused, whatever header it would have extended.
TEST(WireEdges, ObsoleteLineFoldingIsRefused) {
  sample::runCases({
      {"folded value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", kRawBadRequest},
      {"folded with a tab", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n",
       kRawBadRequest},
      {"folded Content-Length",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n 0\r\n\r\n0123456789",
       kRawBadRequest},
  });
}

// An unread chunked body is drained through its trailer. A request cut off
// by the end of the input is answered 400; an end before any byte of a new
// request (line ends after a POST included) is silent.
TEST(WireEdges, UnreadChunkedBodyAndCutHead) {
  sample::runCases({
      {"chunked body with trailer",
       "GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX: y\r\n\r\nGET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nhello" +
           kHello10},
      {"head cut off", "GET /hello HTTP/1.1\r\nHost: x\r\n", kRawBadRequest},
      {"request line cut off", "GET /hel", kRawBadRequest},
      {"second request cut off", "GET /hello HTTP/1.0\r\n\r\nGET /hello HTTP/1.1\r\n", kHello10},
      {"cut off after a kept-alive reply",
       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /hel",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: keep-alive\r\n\r\nhello" +
           kRawBadRequest},
      {"nothing sent", "", ""},
      {"line ends after a POST, then the end",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx\r\n",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: keep-alive\r\n\r\nhello"},
  });
}

// A handler fault closes its connection without a reply, logs the fault, and serving goes on.
TEST(WireEdges, FaultClosesWithoutReply) {
  ::testing::internal::CaptureStderr();
  std::string reply = testing::exchange(sample::port(), "GET /fault HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "");
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.substr(19, 30), " http: panic serving 127.0.0.1");
  EXPECT_NE(log.find(": boom\n"), std::string::npos);
  EXPECT_EQ(sample::send("GET /hello HTTP/1.0\r\n\r\n"), kHello10);
}

}  // namespace
}  // namespace notesd::server
