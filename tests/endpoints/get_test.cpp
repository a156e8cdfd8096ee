// /get on the wire: the 400 reply, limits, the note list text and its
// framing, over a database prepared directly with SQLite.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_client.h"
#include "tests/support/test_service.h"

namespace notesd::endpoints {
namespace {

using testing::exchange;
using testing::maskDate;
using testing::TestService;

// The target goes into the request line unchanged, so callers percent-encode it themselves.
// Connection: close asks for a single reply on the connection, which is why the expected heads
// below carry that header too.
std::string request(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Takes all that follows the first blank line, the + 4 stepping over its "\r\n\r\n". Chunk framing
// is not removed, so this fits only replies sent with a length. A reply without a complete head
// gives "no reply", which no expected body equals, so the comparison fails with a readable
// message.
std::string bodyOf(const TestService& service, std::string_view target) {
  std::string reply = exchange(service.port(), request(target));
  std::size_t start = reply.find("\r\n\r\n");
  return start == std::string::npos ? "no reply" : reply.substr(start + 4);
}

// A listing far larger than a reply is held whole goes out in several
// chunks that join to the same text.
TEST(Get, AVeryLargeListingIsSentInPieces) {
  TestService service;
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES('1','ann',printf('%.*c', 400000, '<')),"
                   "('2','ann','tail')");
  const std::string reply = exchange(service.port(), request("/get?user=ann"));
  const std::size_t start = reply.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_NE(reply.substr(0, start).find("Transfer-Encoding: chunked"), std::string::npos);
  std::string body;
  int chunks = 0;
  // Undoes the chunked framing: a hexadecimal size, CRLF, that many bytes, CRLF. For
  // "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the data starts at 3 and the next size is
  // read at 1 + 2 + 5 + 2 = 10. The zero chunk ends the loop uncounted.
  for (std::size_t at = start + 4;;) {
    const std::size_t line_end = reply.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos);
    const std::size_t size = std::stoul(reply.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    body += reply.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
    ++chunks;
  }
  EXPECT_GT(chunks, 1);
  std::string expected = "[[\"1\",\"";
  for (int i = 0; i < 400000; ++i) expected += "\\u003c";
  expected += "\"],[\"2\",\"tail\"]]";
  EXPECT_EQ(body, expected);
}

// Two notes stored under ids in the opposite order of their age come back
// oldest first, as they were stored.
TEST(Get, ListsNotesInTheOrderTheyWereStored) {
  TestService service;
  // The first id stored sorts last, so a listing ordered by id would come back the other way
  // round. Each write must be answered before the next is sent, which fixes their order.
  for (const char* target :
       {"/replace?user=u&id=zzz&data=first", "/replace?user=u&id=aaa&data=second"}) {
    ASSERT_EQ(bodyOf(service, target), "OK");
  }
  EXPECT_EQ(bodyOf(service, "/get?user=u"), R"([["zzz","first"],["aaa","second"]])");
}

// A listing served from the store's cache goes out byte for byte as the
// read it was kept from, framing included: a short one with its length, one
// past the reply buffer in chunks; after a write it shows the write.
TEST(Get, AListingKeptInMemoryIsTheSameOnTheWire) {
  TestService service;
  // ann's listing is short enough to go out with a length; the 5000 bytes of big's first note make
  // that listing a chunked one.
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES('1','ann','a<b'),('2','ann','c'),"
                   "('3','big',printf('%.*c', 5000, 'x')),('4','big','tail')");
  for (const char* target : {"/get?user=ann", "/get?user=ann&max=1", "/get?user=big"}) {
    SCOPED_TRACE(target);
    // HEAD is asked both before the listing is first fetched and after the repeats, so its headers
    // are compared across both states. The date is masked because the requests may fall in
    // different seconds.
    const std::string head = maskDate(exchange(service.port(), request(target, "HEAD")));
    const std::string first = maskDate(exchange(service.port(), request(target)));
    // Nothing in a reply tells whether it came from memory, so the listing is asked for several
    // times and each answer held against the first.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(maskDate(exchange(service.port(), request(target))), first);
    }
    EXPECT_EQ(maskDate(exchange(service.port(), request(target, "HEAD"))), head);
  }
  // The replaced note keeps its second place in the listing; only its text changes.
  ASSERT_EQ(bodyOf(service, "/replace?user=ann&id=2&data=d"), "OK");
  EXPECT_EQ(bodyOf(service, "/get?user=ann"), R"([["1","a\u003cb"],["2","d"]])");
}

// A limit alone does not make the request valid. The whole reply is compared, so header order
// counts as well, and the length of 40 is that of the message, which has no line feed at its end.
TEST(Get, WithoutUserIs400WithExactHeaders) {
  TestService service;
  EXPECT_EQ(maskDate(exchange(service.port(), request("/get?max=5"))),
            "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Length: 40\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "This endpoint requires parameters 'user'");
}

TEST(Get, ListsTheUsersNotesUnderTheirLimit) {
  TestService service;
  // Notes 7 and 8 tell an empty owner from none: "user=" and a bare "user" both find note 7, while
  // NULL equals nothing in SQL, not even the empty string, so note 8 is never listed.
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES('1','ann','a'),('2','ann','b'),('3','ann','c'),"
                   "('4','ann','d'),('5','ann','e'),('6','bob','x'),('7','','empty owner'),"
                   "('8',NULL,'no owner')");
  // An empty, malformed or negative max means no limit, while 0 and -0 mean no notes. "%2B2" is an
  // escaped "+2" and gives two notes. Of a repeated max the first counts: "max=002&max=4" gives
  // two notes, not four.
  struct Case {
    const char* target;
    const char* expected;
  } cases[] = {
      {"/get?user=ann&max=3", R"([["1","a"],["2","b"],["3","c"]])"},
      {"/get?user=ann", R"([["1","a"],["2","b"],["3","c"],["4","d"],["5","e"]])"},
      {"/get?user=ann&max=", R"([["1","a"],["2","b"],["3","c"],["4","d"],["5","e"]])"},
      {"/get?user=ann&max=0", "[]"},
      {"/get?user=ann&max=-0", "[]"},
      {"/get?user=ann&max=%2B2", R"([["1","a"],["2","b"]])"},
      {"/get?user=ann&max=002&max=4", R"([["1","a"],["2","b"]])"},
      {"/get?user=ann&max=1e3", R"([["1","a"],["2","b"],["3","c"],["4","d"],["5","e"]])"},
      {"/get?user=ann&max=-1", R"([["1","a"],["2","b"],["3","c"],["4","d"],["5","e"]])"},
      {"/get?user=ann&max=-9223372036854775808",
       R"([["1","a"],["2","b"],["3","c"],["4","d"],["5","e"]])"},
      {"/get?user=ann&max=9223372036854775807",
       R"([["1","a"],["2","b"],["3","c"],["4","d"],["5","e"]])"},
      {"/get?user=nobody", "[]"},
      {"/get?user=", R"([["7","empty owner"]])"},
      {"/get?user", R"([["7","empty owner"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(bodyOf(service, c.target), c.expected);
  }
}

// The six bytes of the note grow to 24: three escapes of six bytes for the angle brackets and the
// ampersand, two of two bytes for the quote and the backslash, and the plain b, 23 in all with the
// closing quote making 24. With the nine bytes around them the length is 33.
TEST(Get, ReplyHasOneJsonContentType) {
  TestService service;
  testing::execSql(service.dbPath(), "INSERT INTO notes VALUES('1','ann','<b>&\"\\')");
  EXPECT_EQ(maskDate(exchange(service.port(), request("/get?user=ann"))),
            "HTTP/1.1 200 OK\r\nContent-Type: text/json\r\nDate: *\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n"
            R"([["1","\u003cb\u003e\u0026\"\\"]])");
}

TEST(Get, ValuesOfOtherStorageClassesAreText) {
  // Untyped columns keep numbers as numbers (a TEXT column would convert them).
  TestService service("CREATE TABLE notes(id, user, data)");
  // The real 1000000.0 is expected as "1e+06", not as the "1000000.0" that SQLite's own conversion
  // to text gives. Blobs are read as bytes: X'6869' is "hi", and X'00ff' gives an escaped NUL and
  // a replacement for the byte that is not UTF-8.
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES(42,'ann',1000000.0),(-7,'ann',0.0001),"
                   "(X'6869','ann',1.5),('t','ann',X'00ff'),('u','ann','line\nfeed\ttab\x1b')");
  // The bytes are an escape control, U+2028 and é; the first two come back as escapes and the last
  // unchanged.
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES('e','ann', CAST(X'1be280a8c3a9' AS TEXT))");
  EXPECT_EQ(bodyOf(service, "/get?user=ann"),
            R"([["42","1e+06"],["-7","0.0001"],["hi","1.5"],["t","\u0000\ufffd"],)"
            R"(["u","line\nfeed\ttab\u001b"],["e","\u001b\u2028é"]])");
}

TEST(Get, BodyOver2048BytesIsChunked) {
  TestService service;
  std::string note(3000, 'n');
  testing::execSql(service.dbPath(), "INSERT INTO notes VALUES('1','ann','" + note + "')");
  // The body is 7 + 3000 + 3 = 3010 bytes, so the size line reads "bc2". The whole of it is
  // expected in one chunk, followed by the zero chunk.
  std::string body = R"([["1",")" + note + "\"]]";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  EXPECT_EQ(maskDate(exchange(service.port(), request("/get?user=ann"))),
            "HTTP/1.1 200 OK\r\nContent-Type: text/json\r\nDate: *\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
                std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  // HEAD runs the same listing and sends the headers alone, without a length.
  EXPECT_EQ(maskDate(exchange(service.port(), request("/get?user=ann", "HEAD"))),
            "HTTP/1.1 200 OK\r\nContent-Type: text/json\r\nDate: *\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace notesd::endpoints
