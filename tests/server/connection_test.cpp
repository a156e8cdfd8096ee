// HTTP/1.x on the wire: raw requests against exact replies, grouped by rule.
// Dates are masked; everything else is compared byte for byte.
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

// The exact reply of /hello for HTTP/1.1 with the given server Connection header.
std::string hello11(std::string_view connection = "") {
  // Without an argument this is the reply expected on a connection that stays open. With "close"
  // it is the last reply on one.
  return testing::helloReply("1.1", connection);
}

std::string detail(int status, std::string_view reason, std::string_view text) {
  std::string line = std::to_string(status) + " " + std::string(reason) + ": " + std::string(text);
  return "HTTP/1.1 " + line +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
}

TEST(Connection, HeadLimit) {
  // The limit is 1052672 bytes and covers the whole head, from the request line through the final
  // blank line.
  const std::size_t limit = 1048576 + 4096;
  std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: ";
  // The 4 taken off are the closing "\r\n\r\n". The start is 57 bytes, so the fill is 1052611 and
  // the head lands exactly on the limit.
  std::string exact = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), limit);
  // Taking off 3 instead of 4 adds one fill byte, for 1052673 in all. Together the two cases pin
  // the boundary to a single byte.
  std::string over = start + std::string(limit - start.size() - 3, 'a') + "\r\n\r\n";
  sample::runCases({
      {"head of exactly the limit", exact, hello11("close")},
      {"one byte over", over,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
  });
}

// Two kinds of refusal are told apart here. A request whose lines, target, framing or Host count
// cannot be accepted gets the bare kRawBadRequest, while one that parses but breaks a later rule
// gets a reply naming the reason. No request asks for a close, and the replies spelled out here
// carry "Connection: close" all the same. The second Host is written "host", so the duplicate must
// be found whatever the letter case.
TEST(Connection, MalformedRequestsGetRawReplies) {
  sample::runCases({
      {"empty request line", "\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", kRawBadRequest},
      {"no version", "GET /hello\r\nHost: x\r\n\r\n", kRawBadRequest},
      {"method not a token", "G(T /hello HTTP/1.1\r\nHost: x\r\n\r\n", kRawBadRequest},
      {"bad version text", "GET /hello HTTP/1.x\r\nHost: x\r\n\r\n", kRawBadRequest},
      {"bad escape in path", "GET /hel%zzlo HTTP/1.1\r\nHost: x\r\n\r\n", kRawBadRequest},
      {"relative target", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", kRawBadRequest},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kRawBadRequest},
      {"two Host headers", "GET /hello HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", kRawBadRequest},
      {"bad Content-Length", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n",
       kRawBadRequest},
      {"conflicting Content-Length",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       kRawBadRequest},
      {"chunked with Content-Length",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       kRawBadRequest},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\n\r\n",
       detail(505, "HTTP Version Not Supported", "unsupported protocol version")},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n",
       detail(400, "Bad Request", "missing required Host header")},
      {"malformed Host", "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n",
       detail(400, "Bad Request", "malformed Host header")},
      {"invalid header name", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
       detail(400, "Bad Request", "invalid header name")},
      {"invalid header value", "GET /hello HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n",
       detail(400, "Bad Request", "invalid header value")},
      {"unsupported transfer encoding",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding"},
  });
}

// Only the HTTP/1.1 requests other than CONNECT have to name a Host; the same head without one
// gets a 400 in MalformedRequestsGetRawReplies.
TEST(Connection, HostRules) {
  sample::runCases({
      {"HTTP/1.0 needs no Host", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nhello"},
      {"CONNECT needs no Host", "CONNECT /hello HTTP/1.1\r\nConnection: close\r\n\r\n",
       hello11("close")},
      {"Host with port and IPv6 literal",
       "GET /hello HTTP/1.1\r\nHost: [::1]:80\r\nConnection: close\r\n\r\n", hello11("close")},
  });
}

TEST(Connection, TransferEncodings) {
  // The gzip coding that earns a 501 under HTTP/1.1 is passed over under HTTP/1.0, where the 3
  // bytes of Content-Length give "a=1". In the chunked case the pieces "a" (size 1) and "=2" (size
  // 2) must be joined before the form is parsed, giving "a=2".
  sample::runCases({
      {"HTTP/1.0 ignores Transfer-Encoding and uses the length",
       "POST /form HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 3\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\na=1"},
      {"chunked in any letter case",
       "POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: cHuNkEd\r\nConnection: close\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n1\r\na\r\n2\r\n=2\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\na=2"},
  });
  // A malformed chunk fails the body read: the reply goes out and the
  // connection closes, since the stream cannot be followed any further.
  RawClient client(sample::port());
  // "zz" is no hexadecimal chunk size. The request does not ask for a close, so the one in the
  // reply can only come from the failed body read.
  client.send(
      "POST /form?a=q HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\nzz\r\n");
  // The value "q" comes from the query string: the form body is lost, but the handler still runs
  // and answers 200.
  EXPECT_EQ(maskDate(client.readReply().value_or("none")),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\na=q");
  EXPECT_TRUE(client.closedByPeer());
}

TEST(Connection, Expect) {
  // 100-continue: the interim reply comes only when the body is read.
  RawClient client(sample::port());
  // Only the head goes out. The three body bytes are held back, so a server that waited for them
  // without sending the interim reply would stall here.
  client.send(
      "POST /form HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
  // Reading stops at the first blank line, which leaves the final reply on the stream for
  // readReply below.
  EXPECT_EQ(client.readUntil("\r\n\r\n").value_or("none"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("a=7");
  EXPECT_EQ(maskDate(client.readReply().value_or("none")),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\na=7");

  // In the first case /hello answers without reading the body, so no interim reply is sent. The
  // client may or may not send its 3 bytes now, and the server could not tell them from a next
  // request, hence the close that nobody asked for.
  sample::runCases({
      {"unread 100-continue body closes",
       "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       hello11("close")},
      {"100-continue without a body is ignored",
       "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
       hello11("close")},
      {"other expectations fail", "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
  });
}

TEST(Connection, OptionsAsteriskAndPri) {
  // The body "abc" of the second request must be thrown away, or the next request line would begin
  // "abcGET". The preface also names HTTP/2.0 but is answered with a framed 400, dated and with a
  // length, not the 505 given to an ordinary request of that version.
  sample::runCases({
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n"},
      {"OPTIONS * keeps the connection",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + hello11("close")},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
  });
}

TEST(Connection, KeepAliveAndClose) {
  // The blank line is left off so that a case can add a Connection header before ending the head.
  std::string hello10 =
      "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n";
  // Appended to the requests below as a probe: its reply shows up only if the connection outlived
  // the request before it. Its own close then ends the exchange.
  std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  sample::runCases({
      {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\n" + next, hello10 + "\r\nhello"},
      {"HTTP/1.0 keep-alive stays open",
       "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n" + next,
       hello10 + "Connection: keep-alive\r\n\r\nhello" + hello11("close")},
      {"close in any letter case",
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n" + next, hello11("close")},
      {"small unread body is drained",
       "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + next,
       hello11() + hello11("close")},
      {"pipelined requests answered in order",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /big?n=1 HTTP/1.1\r\nHost: x\r\n\r\n" + next,
       hello11() +
           "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\nx" +
           hello11("close")},
      {"stray line ends after a POST are skipped",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n\r\n\r\n" + next,
       hello11() + hello11("close")},
  });
  // A body left unread beyond 256 KiB closes the connection after the reply.
  RawClient client(sample::port());
  // 300000 is past 256 KiB, which is 262144, whereas the 10 unread bytes in the table above are
  // drained and the connection goes on.
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n");
  client.send(std::string(300000, 'b'));
  // The reply has to reach the client even though the server stops short of reading all that was
  // sent.
  EXPECT_EQ(maskDate(client.readReply().value_or("none")), hello11("close"));
  EXPECT_TRUE(client.closedByPeer());
}

TEST(Connection, FramingAndHead) {
  // Asks /big for a body of n bytes, each an "x", and for a close after it.
  auto big = [](std::size_t n) {
    return "GET /big?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  std::string body2048(2048, 'x');
  std::string body2049(2049, 'x');
  // Up to 2048 bytes the reply carries a length; one byte more and it is chunked, with 801 as the
  // hexadecimal of 2049. HTTP/1.0 has no chunks, so there the end of the connection marks the end
  // of the body. An empty body also drops the Content-Type.
  sample::runCases({
      {"2048 bytes carry a length", big(2048),
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2048\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n" +
           body2048},
      {"2049 bytes are chunked", big(2049),
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
           body2049 + "\r\n0\r\n\r\n"},
      {"HTTP/1.0 big body ends with the connection", "GET /big?n=2049 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body2049},
      {"HEAD has the GET headers and no body",
       "HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n"},
      {"empty body", big(0),
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"binary body", "GET /binary HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: "
       "application/octet-stream\r\n"
       "Connection: close\r\n\r\n\x01\x02"},
  });
  // The Date header is an IMF-fixdate.
  std::string reply = testing::exchange(sample::port(), big(1));
  std::size_t at = reply.find("\r\nDate: ");
  // Stops the test here, since npos + 8 would wrap round to 7 and cut out the wrong text.
  ASSERT_NE(at, std::string::npos);
  // The 8 skips "\r\nDate: ", line end included, and the value runs to the next line end.
  std::string date = reply.substr(at + 8, reply.find("\r\n", at + 8) - at - 8);
  // The form "Www, DD Mon YYYY hh:mm:ss GMT" is 29 characters, with the comma at index 3 and "
  // GMT" from index 25.
  EXPECT_EQ(date.size(), 29u);
  EXPECT_EQ(date.substr(25), " GMT");
  EXPECT_EQ(date[3], ',');
}

// Far more idle keep-alive connections than workers: a new client is still
// served, which it would not be if each idle one held a worker.
TEST(Connection, IdleConnectionsHoldNoThreads) {
  Server& server = testing::sampleServer();
  // Holds the clients until the test ends; destroying one would close its connection and spoil the
  // count.
  std::vector<RawClient> idle;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(sample::port());
    // Each serves one request and then waits, kept alive.
    idle.back().send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Reading all the replies first proves that each connection has been served and is now idle, not
  // still waiting its turn.
  for (auto& client : idle) ASSERT_EQ(maskDate(client.readReply().value_or("none")), hello11());
  // At least 300, not exactly: the server comes from outside this test and may have other
  // connections open.
  ASSERT_TRUE(testing::waitFor([&] { return server.openConnections() >= 300; }));
  EXPECT_EQ(sample::send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            hello11("close"));
  // The parked connections are still served when they speak again.
  idle.front().send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(idle.front().readReply().value_or("none")), hello11());
}

}  // namespace
}  // namespace notesd::server
