// The close of a connection on the wire: a reply that ends the connection
// arrives whole however late the client reads it and whatever it still sends
// behind its request; the wait for the client is bounded; the unread body
// that may be drained before a connection is kept ends at exactly 256 KiB;
// the go-ahead for a body goes out only when a form body is read; HEAD gets
// the headers GET gets, its length included. Dates are masked; everything
// else is compared byte for byte.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/server.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"
#include "tests/support/sample_server.h"
#include "tests/support/test_service.h"
#include "tests/support/wait_for.h"
#include "tests/support/wire_cases.h"

namespace notesd::server {
namespace {

using handler::Reply;
using handler::Request;
using handler::Router;
using namespace std::chrono_literals;
using testing::maskDate;
using testing::RawClient;
using testing::WireCase;
namespace sample = testing::sample;

constexpr std::size_t kMiB = 1024 * 1024;

void addHello(Router& router) {
  router.add("/hello", [](Request&, Reply& reply) { reply.write("hello"); });
}

// Listings of one note of `size` bytes in all: [["n","aaa..."]].
std::string listing(std::size_t size) {
  return "[[\"n\",\"" + std::string(size - 10, 'a') + "\"]]";
}

TEST(Closing, AReplyThatEndsTheConnectionArrivesWhole) {
  testing::TestService service;
  const std::size_t sizes[] = {200000, 3 * kMiB};
  for (const std::size_t size : sizes) {
    testing::execSql(service.dbPath(), "INSERT INTO notes VALUES('n','u" + std::to_string(size) +
                                           "',printf('%.*c', " + std::to_string(size - 10) +
                                           ", 'a'))");
  }
  const std::string body(1000000, 'b');  // past the 256 KiB that would be drained
  const std::string unread_body = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string version;  // "1.1" or "1.0"
    std::string headers;  // after the request line
    std::string behind;   // sent 50 ms after the head
  };
  std::vector<Case> cases;
  for (const std::size_t size : sizes) {
    const std::string next =
        "GET /get?user=u" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string n = std::to_string(size) + " bytes, ";
    cases.push_back({n + "Connection: close, a request behind", "1.1",
                     "Host: x\r\nConnection: close\r\n\r\n", next});
    cases.push_back({n + "Connection: close, an unread body behind", "1.1",
                     "Host: x\r\nConnection: close\r\n" + unread_body + "\r\n", body + next});
    cases.push_back({n + "HTTP/1.0, a request behind", "1.0", "\r\n", next});
    cases.push_back(
        {n + "HTTP/1.0, an unread body behind", "1.0", unread_body + "\r\n", body + next});
    cases.push_back({n + "kept alive, an unread body past the drain limit", "1.1",
                     "Host: x\r\n" + unread_body + "\r\n", body + next});
  }

  struct Run {
    std::optional<RawClient> client;
    std::thread sender;
    std::string reference;
    std::size_t size;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::size_t size = sizes[i / 5];
    const std::string line =
        "GET /get?user=u" + std::to_string(size) + " HTTP/" + c.version + "\r\n";
    auto run = std::make_unique<Run>();
    run->size = size;
    // The same reply on a connection that reads at once and has nothing behind.
    run->reference = maskDate(testing::exchange(
        service.port(),
        c.version == "1.1" ? line + "Host: x\r\nConnection: close\r\n\r\n" : line + "\r\n"));
    run->client.emplace(service.port());
    run->sender = std::thread([client = &*run->client, head = line + c.headers, behind = c.behind] {
      if (!client->send(head)) return;
      std::this_thread::sleep_for(50ms);
      (void)client->send(behind);  // fails once the server closes, if it does so early
    });
    runs.push_back(std::move(run));
  }
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = *runs[i];
    const RawClient::Ending received = run.client->readToEnd();
    EXPECT_TRUE(received.ended) << received.bytes.size() << " bytes, then no end of stream";
    const std::string reply = maskDate(received.bytes);
    EXPECT_EQ(reply.size(), run.reference.size());
    EXPECT_TRUE(reply == run.reference) << "the reply differs from the one read at once";
    const std::string expected_body = listing(run.size);
    if (cases[i].version == "1.1") {
      EXPECT_TRUE(testing::unchunk(run.reference) == expected_body);
    } else {
      EXPECT_TRUE(run.reference.ends_with("\r\n\r\n" + expected_body));
    }
    ::shutdown(run.client->fd(), SHUT_RDWR);
    run.sender.join();
  }
}

// A closing connection waits for its client at most so long, even when the
// client never stops sending; then its socket is closed.
TEST(Closing, AClientSendingWithoutEndIsCutOffAtTheBound) {
  LingerTimes times;
  times.raw_reply = 300ms;
  times.quiet = 200ms;
  times.bound = 1500ms;
  const auto running = testing::startServer(addHello, times);
  Server& server = running->server();
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"framed reply", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       testing::helloReply("1.1", "close"), times.bound},
      {"raw reply", "GET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header",
       times.raw_reply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const auto start = std::chrono::steady_clock::now();
    const std::string block(4096, 'z');
    // The first bytes behind the request go with it, so they wait unread
    // when the reply has gone out.
    ASSERT_TRUE(client.send(c.request + block));
    std::chrono::steady_clock::duration cut_after{};
    std::thread sender([&] {
      while (client.send(block)) {
      }
      cut_after = std::chrono::steady_clock::now() - start;
    });
    const RawClient::Ending received = client.readToEnd();
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(maskDate(received.bytes), c.reply);
    // Its socket counts among the descriptors in use while it waits: looked
    // at before its bound has passed (a test thread held up longer than that
    // sees it gone, as it should be).
    if (c.bound == times.bound) {
      const std::size_t lingering = server.lingeringSockets();
      if (std::chrono::steady_clock::now() - start < c.bound) {
        EXPECT_EQ(lingering, 1u);
      }
    }
    sender.join();  // the send fails once the server has closed its socket
    EXPECT_GE(cut_after, c.bound);
    EXPECT_TRUE(testing::waitFor([&] { return server.lingeringSockets() == 0; }));
  }
  EXPECT_EQ(server.openConnections(), 0u);
}

// Without the bound in the way: the wait ends when the client closes, or
// when it has taken the whole reply and stayed quiet.
TEST(Closing, TheWaitEndsWithTheClientOrItsQuiet) {
  auto serverWaiting = [](std::chrono::milliseconds quiet) {
    LingerTimes times;
    times.quiet = quiet;
    times.bound = 600s;
    return testing::startServer(addHello, times);
  };
  const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
  {
    SCOPED_TRACE("the client closes");
    const auto running = serverWaiting(600s);
    Server& server = running->server();
    RawClient client(server.port());
    ASSERT_TRUE(client.send(request + "more"));
    EXPECT_EQ(maskDate(client.readToEnd().bytes), testing::helloReply("1.0"));
    EXPECT_TRUE(testing::waitFor([&] { return server.lingeringSockets() == 1; }));
    client.shutdownWrite();
    EXPECT_TRUE(testing::waitFor([&] { return server.lingeringSockets() == 0; }));
  }
  {
    SCOPED_TRACE("the client stays, quiet");
    const auto running = serverWaiting(200ms);
    Server& server = running->server();
    RawClient client(server.port());
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(maskDate(client.readToEnd().bytes), testing::helloReply("1.0"));
    EXPECT_TRUE(testing::waitFor([&] { return server.lingeringSockets() == 0; }));
  }
}

// A client that asked to close and sent nothing more gets its reply and
// the end of stream, and its socket closes at once; one with bytes behind
// its request, or whose reply was long, gets the lingering close.
TEST(Closing, AClientThatIsDoneClosesAtOnce) {
  LingerTimes times;
  times.quiet = 600s;
  times.bound = 600s;
  const std::string long_body(20000, 'l');
  const auto running = testing::startServer(
      [&](Router& router) {
        addHello(router);
        router.add("/long", [&](Request&, Reply& reply) { reply.write(long_body); });
      },
      times);
  Server& server = running->server();
  const std::string close11 = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string plain10 = "GET /hello HTTP/1.0\r\n\r\n";
  const std::string keep10 = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;  // sent whole, in one send
    std::string reply;    // empty: only its end is checked
    bool lingers;
  };
  const Case cases[] = {
      {"HTTP/1.1, Connection: close", close11, testing::helloReply("1.1", "close"), false},
      {"HTTP/1.0", plain10, testing::helloReply("1.0"), false},
      {"HTTP/1.0 kept alive, then HTTP/1.0", keep10 + plain10,
       testing::helloReply("1.0", "keep-alive") + testing::helloReply("1.0"), false},
      {"Connection: CLOSE in capitals",
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n",
       testing::helloReply("1.1", "close"), false},
      {"HTTP/1.1, Connection: close, bytes behind", close11 + "more",
       testing::helloReply("1.1", "close"), true},
      {"HTTP/1.0, a request behind", plain10 + plain10, testing::helloReply("1.0"), true},
      {"HTTP/1.1, Connection: close, an unread body",
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n"
       "01234",
       testing::helloReply("1.1", "close"), true},
      {"a long reply, its end the end of stream", "GET /long HTTP/1.0\r\n\r\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawClient> client(std::in_place, server.port());
    ASSERT_TRUE(client->send(c.request));
    const RawClient::Ending received = client->readToEnd();
    EXPECT_TRUE(received.ended);
    if (c.reply.empty()) {
      EXPECT_TRUE(received.bytes.ends_with(long_body));
    } else {
      EXPECT_EQ(maskDate(received.bytes), c.reply);
    }
    // A lingering socket is handed over before its record closes.
    ASSERT_TRUE(testing::waitFor([&] { return server.openConnections() == 0; }));
    EXPECT_EQ(server.lingeringSockets(), c.lingers ? 1u : 0u);
    client.reset();
    EXPECT_TRUE(testing::waitFor([&] { return server.lingeringSockets() == 0; }));
  }
}

// Descriptors open in this process now.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the directory's own, open while it is read
}

// The accept loop's count of descriptors is every one the server holds:
// beside the test's own clients, nothing else is open, with a socket
// lingering (the lingerer's epoll set and eventfd open by then), a
// connection open and idle, and after both have gone.
TEST(Closing, TheServerCountsEveryDescriptorItHolds) {
  LingerTimes times;
  times.quiet = 600s;
  times.bound = 600s;
  const auto running = testing::startServer(addHello, times);
  Server& server = running->server();
  RawClient closing(server.port());
  // Bytes behind the request keep its socket lingering.
  ASSERT_TRUE(closing.send("GET /hello HTTP/1.0\r\n\r\nmore"));
  EXPECT_EQ(maskDate(closing.readToEnd().bytes), testing::helloReply("1.0"));
  // The end of stream reaches the client a moment before the worker has
  // let go of the connection's record: both must be over before the count.
  ASSERT_TRUE(testing::waitFor(
      [&] { return server.lingeringSockets() == 1 && server.openConnections() == 0; }));
  std::optional<RawClient> idle(std::in_place, server.port());
  ASSERT_TRUE(testing::waitFor([&] { return server.openConnections() == 1; }));
  EXPECT_EQ(openDescriptors(), server.descriptorsHeld() + 2);
  closing.shutdownWrite();
  idle.reset();
  ASSERT_TRUE(testing::waitFor(
      [&] { return server.lingeringSockets() == 0 && server.openConnections() == 0; }));
  EXPECT_EQ(openDescriptors(), server.descriptorsHeld() + 1);
}

// Up to 256 KiB of a body the endpoint left unread are read and dropped, and
// the connection is kept; one byte more and it closes after the reply. For a
// chunked body the data bytes count, not its framing.
TEST(Closing, UnreadBodyDrainedUpToTheLimit) {
  constexpr std::size_t kLimit = 262144;
  const std::string next = "GET /hello HTTP/1.0\r\n\r\n";
  const std::string kept = testing::helloReply("1.1") + testing::helloReply("1.0");
  const std::string closed = testing::helloReply("1.1", "close");
  auto length = [&](std::size_t n) {
    return "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b') + next;
  };
  auto chunk = [](std::size_t n) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return std::string(size) + std::string(n, 'c') + "\r\n";
  };
  auto chunked = [&](std::vector<std::size_t> chunks) {
    std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::size_t n : chunks) request += chunk(n);
    return request + "0\r\n\r\n" + next;
  };
  sample::runCases({
      {"a length of exactly the limit", length(kLimit), kept},
      {"a length of one byte more", length(kLimit + 1), closed},
      {"chunked, exactly the limit in one chunk", chunked({kLimit}), kept},
      {"chunked, exactly the limit in four", chunked({65536, 65536, 65536, 65536}), kept},
      {"chunked, one byte more", chunked({kLimit + 1}), closed},
      {"chunked, one byte more in a chunk of its own", chunked({kLimit, 1}), closed},
  });

  // The body ends right at the limit, and its last chunk comes later: the
  // drain waits for it rather than close.
  testing::RawClient client(sample::port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
              chunk(kLimit));
  std::this_thread::sleep_for(100ms);
  client.send("0\r\n\r\n" + next);
  client.shutdownWrite();
  EXPECT_EQ(maskDate(client.readAll()), kept);
}

// The go-ahead for a body goes out only when a form body is gathered: OPTIONS *
// and a body the endpoint does not read get none. OPTIONS * waits for its
// short body (sent all the same: WireEdges.OptionsAsteriskBodyLimit), and
// closes when the client ends the connection instead; a body the endpoint
// does not read closes the connection after the reply.
TEST(Closing, NoContinueWithoutAFormBody) {
  const std::string options_closed =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n";
  sample::runCases({
      {"OPTIONS *, the body held back",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       options_closed},
      {"OPTIONS *, chunked",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       options_closed},
      {"POST that is not a form",
       "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n"
       "Content-Length: 3\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\nnone"},
  });
}

std::vector<std::string> headLines(std::string_view reply) {
  std::vector<std::string> lines;
  const std::size_t end = reply.find("\r\n\r\n");
  std::string_view head = reply.substr(0, end == std::string_view::npos ? reply.size() : end + 2);
  for (std::size_t at; (at = head.find("\r\n")) != std::string_view::npos;) {
    lines.emplace_back(head.substr(0, at));
    head.remove_prefix(at + 2);
  }
  return lines;
}

// HEAD gets the status and headers GET gets, "Content-Length" included when
// GET's body is at most 2,048 bytes, and no body.
void expectHeadLikeGet(std::uint16_t port,
                       const std::vector<std::pair<const char*, std::string>>& cases) {
  for (const auto& [name, rest] : cases) {
    SCOPED_TRACE(name);
    const std::string get = maskDate(testing::exchange(port, "GET " + rest));
    const std::string head = maskDate(testing::exchange(port, "HEAD " + rest));
    EXPECT_NE(get.find("\r\nContent-Length: "), std::string::npos) << get;
    EXPECT_EQ(headLines(head), headLines(get));
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "HEAD got a body: " << head;
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "HEAD got a body: " << head;
  }
}

TEST(Closing, HeadCarriesTheHeadersOfGet) {
  const std::string close = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  expectHeadLikeGet(
      sample::port(),
      {
          {"the target *", "*" + close},
          {"a redirect", "//hello?a=1" + close},
          {"a redirect of a dotted path", "/x/../hello" + close},
          {"not found", "/nowhere" + close},
          {"an unknown expectation", "/hello HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n"},
          {"an empty body", "/big?n=0" + close},
          {"a short body", "/hello" + close},
          {"2,048 bytes", "/big?n=2048" + close},
          {"HTTP/1.0 kept alive", "/hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
          {"HTTP/1.0 not found", "/nowhere HTTP/1.0\r\n\r\n"},
      });
  testing::TestService service;
  expectHeadLikeGet(service.port(), {
                                        {"the list endpoint without user", "/get" + close},
                                        {"a short listing", "/get?user=nobody" + close},
                                    });
}

}  // namespace
}  // namespace notesd::server
