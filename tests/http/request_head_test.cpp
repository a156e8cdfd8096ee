/*
 * Checks how a request head is found in a buffer, parsed, and answered with fixed reply bytes when
 * it is refused. Most tests are tables of heads that go through parseComplete, which first has
 * findHeadEnd locate the end, in one go and resumed from every cut, and then hands the same bytes
 * to parseHead. Rows give either the parsed parts or the expected HeadError, so they also fix
 * which check decides when several would fail. The last tests drive findHeadEnd alone, for its
 * resume position and its size limit.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/raw_reply.h"
#include "tests/support/exact_buffer.h"

namespace notesd::http {
namespace {

using namespace std::literals;

// Inputs live in buffers of exactly their size, so a read past the end shows
// under AddressSanitizer.
using testing::ExactBuffer;

// A parsed head views the bytes it was parsed from: those of a test stay
// until the test program ends.
std::string_view keptCopy(std::string_view text) {
  // A deque does not move its elements when it grows at the end, so buffers handed out earlier
  // stay where they are. The object is never deleted, so no destructor at exit ends the views
  // either.
  static auto* kept = new std::deque<ExactBuffer>;
  return kept->emplace_back(text).view();
}

// Checks that the head is found whole, resumed after every split point, and
// while growing one byte at a time; then parses it.
ParsedHead parseComplete(std::string_view text) {
  // The text must be exactly one head, with nothing behind its first empty line, since the checks
  // below expect the found length to equal the text's size. Copying first also lets callers pass a
  // temporary string.
  const std::string_view all = keptCopy(text);
  const HeadEnd whole = findHeadEnd(all);
  EXPECT_EQ(whole.scan, HeadScan::kComplete);
  EXPECT_EQ(whole.length, text.size());
  // The cut stops short of the full size, because every shorter prefix lacks the end of the empty
  // line and must answer kNeedMore.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const HeadEnd first = findHeadEnd(all.substr(0, cut));
    EXPECT_EQ(first.scan, HeadScan::kNeedMore) << "cut at " << cut;
    // The length from the first call says how far the scan got and is passed back as the place to
    // resume. A cut between the CR and LF of the empty line makes the second call recognise a line
    // end it sees only in part.
    const HeadEnd second = findHeadEnd(all, kHeadLimit, first.length);
    EXPECT_EQ(second.scan, HeadScan::kComplete) << "cut at " << cut;
    EXPECT_EQ(second.length, text.size()) << "cut at " << cut;
  }
  // The checks above are EXPECT, as ASSERT needs a function returning void, so parsing goes on
  // even after one of them has failed.
  return parseHead(all);
}

// Parses without asking findHeadEnd first, for bytes that are not a complete head and would fail
// the checks in parseComplete.
ParsedHead parseExact(std::string_view text) { return parseHead(keptCopy(text)); }

// Completes a request line to a whole head. The Host field keeps a good HTTP/1.1 line from being
// refused with kMissingHost, so the result depends on the line alone.
std::string withHost(std::string_view request_line) {
  return std::string(request_line) + "\r\nHost: h\r\n\r\n";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the fields out in the order the head lists them. Comparing the vectors then checks order,
// count and repeated names at once, with names and values byte for byte.
Fields fieldsOf(const RequestHead& head) {
  Fields fields;
  for (const HeaderField& field : head.fields()) fields.emplace_back(field.name, field.value);
  return fields;
}

// A head, or just a request line where the test adds the rest, with the error it must give. Inputs
// holding a NUL byte need the sv suffix, since a view made from a plain literal ends at the first
// NUL.
struct Rejected {
  std::string_view input;
  HeadError error;
};

// Request line, method, version and target, each line sent with a Host.
TEST(ParseHeadTest, RequestLines) {
  // The expected parts are text as sent: escapes stay encoded and the query comes without its "?".
  // An empty query therefore looks the same whether the "?" was there or not.
  struct Case {
    const char* name;
    std::string_view line;
    std::string_view method, target, path, query;
    int major, minor;
  };
  const Case kCases[] = {
      {"plain get", "GET /get HTTP/1.1", "GET", "/get", "/get", "", 1, 1},
      {"http/1.0", "GET /get HTTP/1.0", "GET", "/get", "/get", "", 1, 0},
      {"1.5 served as 1.x", "GET / HTTP/1.5", "GET", "/", "/", "", 1, 5},
      {"extension method", "M-SEARCH / HTTP/1.1", "M-SEARCH", "/", "/", "", 1, 1},
      {"every tchar", "!#$%&'*+-.^_`|~09aZ / HTTP/1.1", "!#$%&'*+-.^_`|~09aZ", "/", "/", "", 1, 1},
      {"lower-case method", "get / HTTP/1.1", "get", "/", "/", "", 1, 1},
      {"escape kept", "GET /%67et HTTP/1.1", "GET", "/%67et", "/%67et", "", 1, 1},
      {"query", "GET /get?user=a&b HTTP/1.1", "GET", "/get?user=a&b", "/get", "user=a&b", 1, 1},
      {"query unchecked", "GET /?a?b#%zz\"<> HTTP/1.1", "GET", "/?a?b#%zz\"<>", "/", "a?b#%zz\"<>",
       1, 1},
      {"empty query", "GET /get? HTTP/1.1", "GET", "/get?", "/get", "", 1, 1},
      {"raw bytes in path", "GET /\xc3\xa9#\"x HTTP/1.1", "GET", "/\xc3\xa9#\"x", "/\xc3\xa9#\"x",
       "", 1, 1},
      {"double slash", "GET //get HTTP/1.1", "GET", "//get", "//get", "", 1, 1},
      {"absolute", "GET http://h/x?q HTTP/1.1", "GET", "http://h/x?q", "/x", "q", 1, 1},
      {"absolute with port", "GET http://h:80/x HTTP/1.1", "GET", "http://h:80/x", "/x", "", 1, 1},
      {"absolute empty port", "GET http://h:/x HTTP/1.1", "GET", "http://h:/x", "/x", "", 1, 1},
      {"absolute userinfo", "GET http://u:p@h/x HTTP/1.1", "GET", "http://u:p@h/x", "/x", "", 1, 1},
      {"absolute ip literal", "GET http://[::1]:8/x HTTP/1.1", "GET", "http://[::1]:8/x", "/x", "",
       1, 1},
      {"absolute escaped host", "GET http://h%41-._~!$&'()*+,;=/x HTTP/1.1", "GET",
       "http://h%41-._~!$&'()*+,;=/x", "/x", "", 1, 1},
      {"absolute without path", "GET http://h HTTP/1.1", "GET", "http://h", "", "", 1, 1},
      {"absolute query no path", "GET http://h?q HTTP/1.1", "GET", "http://h?q", "", "q", 1, 1},
      {"scheme without authority", "GET http:/x HTTP/1.1", "GET", "http:/x", "/x", "", 1, 1},
      {"opaque scheme", "GET a:b HTTP/1.1", "GET", "a:b", "", "", 1, 1},
      {"scheme bytes", "GET a1+-.://h/x HTTP/1.1", "GET", "a1+-.://h/x", "/x", "", 1, 1},
      {"star", "OPTIONS * HTTP/1.1", "OPTIONS", "*", "*", "", 1, 1},
      {"connect authority", "CONNECT h:443 HTTP/1.1", "CONNECT", "h:443", "", "", 1, 1},
      {"connect ip literal", "CONNECT [::1]:443 HTTP/1.1", "CONNECT", "[::1]:443", "", "", 1, 1},
      {"connect path", "CONNECT /get HTTP/1.1", "CONNECT", "/get", "/get", "", 1, 1},
      {"connect path query", "CONNECT /get?user=a HTTP/1.1", "CONNECT", "/get?user=a", "/get",
       "user=a", 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ParsedHead parsed = parseComplete(withHost(c.line));
    // A failure here leaves the whole test, so later rows do not run and no parts of a refused
    // head are compared.
    ASSERT_EQ(parsed.error, HeadError::kNone);
    EXPECT_EQ(parsed.head.method, c.method);
    EXPECT_EQ(parsed.head.target, c.target);
    EXPECT_EQ(parsed.head.path, c.path);
    EXPECT_EQ(parsed.head.raw_query, c.query);
    EXPECT_EQ(parsed.head.major, c.major);
    // The minor digit is reported as sent, 5 for HTTP/1.5, and is not lowered to a version the
    // server knows.
    EXPECT_EQ(parsed.head.minor, c.minor);
  }

  // Two kinds of version failure are kept apart. Text that is not "HTTP/", one digit, a dot and
  // one digit is kBadRequest, as with HTTP/1.10; a well-formed version that is not served, such as
  // HTTP/2.0 with an ordinary request, is kVersion.
  const Rejected kRejected[] = {
      {"GET", HeadError::kBadRequest},                    // no space
      {"GET /", HeadError::kBadRequest},                  // no second space
      {"GET  / HTTP/1.1", HeadError::kBadRequest},        // empty target, version "/ HTTP/1.1"
      {"GET / HTTP/1.1 ", HeadError::kBadRequest},        // version "HTTP/1.1 "
      {" GET / HTTP/1.1", HeadError::kBadRequest},        // empty method
      {"G(T / HTTP/1.1", HeadError::kBadRequest},         // "(" is no tchar
      {"G\xc3\x89T / HTTP/1.1", HeadError::kBadRequest},  // non-ASCII method
      {"GET\t/ HTTP/1.1", HeadError::kBadRequest},        // HT splits nothing: method "GET\t/"
      {"GET / HTTP/1.10", HeadError::kBadRequest},        // two minor digits
      {"GET / http/1.1", HeadError::kBadRequest},         // protocol name is case-sensitive
      {"GET / HTTP/1", HeadError::kBadRequest},           // no minor version
      {"GET / HTTP/1.x", HeadError::kBadRequest},         // minor not a digit
      {"GET / HTTPS/1.1", HeadError::kBadRequest},        // not HTTP
      {"GET / HTTP/2.0", HeadError::kVersion},            // only 1.x is served
      {"GET / HTTP/0.9", HeadError::kVersion},            // only 1.x is served
      {"GET / HTTP/3.1", HeadError::kVersion},            // only 1.x is served
      {"PRI / HTTP/2.0", HeadError::kVersion},            // PRI is served only with the target *
      {"GET * HTTP/2.0", HeadError::kVersion},            // 2.0 with * only for PRI
      {"PRI * HTTP/2.1", HeadError::kVersion},            // the preface says 2.0
      {"GET /%zz HTTP/1.1", HeadError::kBadRequest},      // escape without hex digits
      {"GET /a%2 HTTP/1.1", HeadError::kBadRequest},      // escape cut short
      {"GET /a% HTTP/1.1", HeadError::kBadRequest},       // "%" at the end
      {"GET get HTTP/1.1", HeadError::kBadRequest},       // no leading "/"
      {"GET ?q HTTP/1.1", HeadError::kBadRequest},        // no path at all
      {"GET :x HTTP/1.1", HeadError::kBadRequest},        // starts with ":"
      {"GET 1a:b HTTP/1.1", HeadError::kBadRequest},      // a scheme starts with a letter
      {"GET http://h:8a/x HTTP/1.1", HeadError::kBadRequest},   // port not digits
      {"GET http://h\"/x HTTP/1.1", HeadError::kBadRequest},    // quote in host
      {"GET http://h%4/x HTTP/1.1", HeadError::kBadRequest},    // bad escape in host
      {"GET http://[::1/x HTTP/1.1", HeadError::kBadRequest},   // unclosed IP literal
      {"GET http://[::1]x/ HTTP/1.1", HeadError::kBadRequest},  // junk after IP literal
      {"GET http://h/%zz HTTP/1.1", HeadError::kBadRequest},    // bad escape in path
      {"CONNECT h:44a HTTP/1.1", HeadError::kBadRequest},       // port not digits
      {"CONNECT h?x HTTP/1.1", HeadError::kBadRequest},         // no query on an authority
      {"GET /a\x01/b HTTP/1.1", HeadError::kBadRequest},        // control byte in target
      {"GET /a\x7f HTTP/1.1", HeadError::kBadRequest},          // DEL in target
      {"GET /a\tb HTTP/1.1", HeadError::kBadRequest},           // HT in target
  };
  for (const Rejected& r : kRejected) {
    SCOPED_TRACE(r.input);
    // The Host that withHost adds is valid, so the expected error can only come from the request
    // line.
    EXPECT_EQ(parseComplete(withHost(r.input)).error, r.error);
  }
}

// Whole heads whose request line cannot be read.
TEST(ParseHeadTest, BrokenRequestLineBytes) {
  // These are full heads rather than lines for withHost, because the fault lies in the line ends
  // or in a byte next to them. For findHeadEnd each is still a complete head: "\r\n" alone is one
  // of two bytes, and the parser has to refuse its empty request line.
  const std::string_view kRejected[] = {
      "\r\n",                                   // empty request line
      "\n",                                     // empty request line, bare LF
      "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n",    // only one CR is stripped
      "GET / HTTP/1.1\0\r\nHost: h\r\n\r\n"sv,  // NUL after the version
  };
  for (std::string_view input : kRejected) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parseComplete(input).error, HeadError::kBadRequest);
  }
  // Bytes that stop before the empty line were never a complete head.
  EXPECT_EQ(parseExact("GET / HTTP/1.1\r\nHost: h\r\n").error, HeadError::kBadRequest);
  // parseHead must refuse these itself. They go through parseExact because findHeadEnd would
  // answer kNeedMore for them, never kComplete.
  EXPECT_EQ(parseExact("GET / HTTP/1.1").error, HeadError::kBadRequest);
  EXPECT_EQ(parseExact("").error, HeadError::kBadRequest);
}

// Covers how lines are cut into fields: CRLF and bare LF may be mixed, spaces and tabs around a
// value are removed while those inside stay, and names keep their letter case.
TEST(ParseHeadTest, HeaderLines) {
  struct Case {
    const char* name;
    std::string_view head;
    // Every field in the order sent, Host included; a repeated name takes one entry per line and
    // is not merged.
    Fields fields;
  };
  const Case kCases[] = {
      {"crlf", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n", {{"Host", "h"}, {"X-A", "1"}}},
      {"bare lf", "GET / HTTP/1.1\nHost: h\nX-A: 1\n\n", {{"Host", "h"}, {"X-A", "1"}}},
      {"mixed line ends", "GET / HTTP/1.1\nHost: h\r\nX-A: 1\n\r\n", {{"Host", "h"}, {"X-A", "1"}}},
      {"value trimmed",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: \t a \t b \t\r\n\r\n",
       {{"Host", "h"}, {"X-A", "a \t b"}}},
      {"no space after colon",
       "GET / HTTP/1.1\r\nHost:h\r\nX-A:1\r\n\r\n",
       {{"Host", "h"}, {"X-A", "1"}}},
      {"empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\n\r\n", {{"Host", "h"}, {"X-A", ""}}},
      {"colon in value",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: a:b\r\n\r\n",
       {{"Host", "h"}, {"X-A", "a:b"}}},
      {"name as sent",
       "GET / HTTP/1.1\r\nhOST: h\r\nx-a: 1\r\n\r\n",
       {{"hOST", "h"}, {"x-a", "1"}}},
      {"repeated name kept in order",
       "GET / HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nX-A: 2\r\n\r\n",
       {{"X-A", "1"}, {"Host", "h"}, {"X-A", "2"}}},
      {"bytes above 0x7f and HT",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: caf\xc3\xa9\t\x80\xff!\r\n\r\n",
       {{"Host", "h"}, {"X-A", "caf\xc3\xa9\t\x80\xff!"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ParsedHead parsed = parseComplete(c.head);
    ASSERT_EQ(parsed.error, HeadError::kNone);
    EXPECT_EQ(fieldsOf(parsed.head), c.fields);
  }

  // A line that starts with a space or tab is kBadRequest, whatever came before it. A stray CR
  // inside a line is a fault of the value instead: of "a\r\r\n" only the last CR belongs to the
  // line end, and the other stays in the value and makes it invalid.
  const Rejected kRejected[] = {
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", HeadError::kBadRequest},  // fold with nothing to fold
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n   b  \r\n\r\n",
       HeadError::kBadRequest},  // an obsolete folding is refused, not joined
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\n\tb\r\n\r\n", HeadError::kBadRequest},  // with HT
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n \r\n\r\n", HeadError::kBadRequest},  // empty fold
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n 0\r\n\r\n",
       HeadError::kBadRequest},  // a folded length a front end might read as 10
      {"GET / HTTP/1.1\r\n\tHost: h\r\n\r\n", HeadError::kBadRequest},       // same with HT
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A\r\n\r\n", HeadError::kBadRequest},  // no colon
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n",
       HeadError::kInvalidHeaderValue},  // bare CR inside a value
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\r\n\r\n",
       HeadError::kInvalidHeaderValue},  // CR left over before the line end
  };
  for (const Rejected& r : kRejected) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(parseComplete(r.input).error, r.error);
  }
}

TEST(ParseHeadTest, Host) {
  // Heads that may do without Host, and values that are allowed when it is there. The check
  // concerns the bytes used, not whether the text is a sensible host: an empty value and a mix of
  // every allowed byte both pass.
  const std::string_view kAccepted[] = {
      "GET / HTTP/1.0\r\n\r\n",                                   // HTTP/1.0 needs none
      "CONNECT h:443 HTTP/1.1\r\n\r\n",                           // CONNECT needs none
      "PRI * HTTP/2.0\r\n\r\n",                                   // HTTP/2 preface needs none
      "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",                 // IP literal with port
      "GET / HTTP/1.1\r\nHost:\r\n\r\n",                          // empty is allowed
      "GET / HTTP/1.1\r\nhOsT: h\r\n\r\n",                        // name in any case
      "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n",  // every allowed byte
  };
  for (std::string_view input : kAccepted) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parseComplete(input).error, HeadError::kNone);
  }
  // The preface counts only when the head has no fields at all, so the same request line with a
  // Host leaves pri_preface false.
  EXPECT_TRUE(parseComplete("PRI * HTTP/2.0\r\n\r\n").head.pri_preface);
  EXPECT_FALSE(parseComplete("PRI * HTTP/2.0\r\nHost: h\r\n\r\n").head.pri_preface);

  // Three different failures: kMissingHost when a version from 1.1 on has none, kBadRequest when
  // there are two, even with equal values, and kMalformedHost for a byte that is not allowed.
  // HTTP/1.0 may leave Host out, but one that is sent is still checked.
  const Rejected kRejected[] = {
      {"GET / HTTP/1.1\r\n\r\n", HeadError::kMissingHost},            // 1.1 needs one
      {"GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", HeadError::kMissingHost},  // 1.1 needs one
      {"GET / HTTP/1.5\r\n\r\n", HeadError::kMissingHost},            // so does 1.5
      {"PRI * HTTP/2.0\r\nX-A: 1\r\n\r\n", HeadError::kVersion},  // with fields it is no preface
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", HeadError::kBadRequest},  // two Host
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", HeadError::kBadRequest},  // also on 1.0
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::kMalformedHost},        // space
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::kMalformedHost},        // slash
      {"GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", HeadError::kMalformedHost},        // no userinfo
      {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", HeadError::kMalformedHost},  // non-ASCII
      {"GET / HTTP/1.0\r\nHost: a\x01\r\n\r\n", HeadError::kMalformedHost},  // before value check
  };
  for (const Rejected& r : kRejected) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(parseComplete(r.input).error, r.error);
  }
}

TEST(ParseHeadTest, HeaderNamesAndValues) {
  // Each HTTP/1.1 head here carries a valid Host, because a missing one is reported before any bad
  // name or value and would hide the error under test.
  const Rejected kRejected[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", HeadError::kInvalidHeaderName},  // SP
      {"GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", HeadError::kInvalidHeaderName},          // empty
      {"GET / HTTP/1.1\r\nHost: h\r\nX\x01: y\r\n\r\n", HeadError::kInvalidHeaderName},  // control
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A : y\r\n\r\n",
       HeadError::kInvalidHeaderName},  // SP before :
      {"GET / HTTP/1.1\r\nHost: h\r\nX(A): y\r\n\r\n",
       HeadError::kInvalidHeaderName},  // "(" no tchar
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01-b\r\n\r\n",
       HeadError::kInvalidHeaderValue},  // control byte
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x7f\r\n\r\n", HeadError::kInvalidHeaderValue},   // DEL
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"sv, HeadError::kInvalidHeaderValue},  // NUL
      {"GET / HTTP/1.0\r\nX-A: \x1f\r\n\r\n", HeadError::kInvalidHeaderValue},  // also on 1.0
      {"GET / HTTP/1.1\r\nHost: h\r\nX\x01: \x01\r\n\r\n",
       HeadError::kInvalidHeaderName},  // a field's name is judged before its value
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: \x01\r\nBad Name: x\r\n\r\n",
       HeadError::kInvalidHeaderValue},  // fields are judged in order
  };
  for (const Rejected& r : kRejected) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(parseComplete(r.input).error, r.error);
  }
}

TEST(ParseHeadTest, BodyFraming) {
  // The framing says how the body is delimited and the length how many bytes it has. The length is
  // 0 unless the framing is kLength.
  struct Case {
    const char* name;
    std::string_view head;
    BodyFraming framing;
    std::uint64_t length;
  };
  // A length of 0 gives kNone, the same as no body headers at all, so callers cannot tell the two
  // apart by the framing. Transfer-Encoding counts from HTTP/1.1 on; on 1.0 even an unknown coding
  // or a second line is ignored, and Content-Length decides alone.
  const Case kCases[] = {
      {"no body headers", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", BodyFraming::kNone, 0},
      {"length 0", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", BodyFraming::kNone,
       0},
      {"length 5", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", BodyFraming::kLength,
       5},
      {"leading zeros", "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 005\r\n\r\n",
       BodyFraming::kLength, 5},
      {"two equal lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n",
       BodyFraming::kLength, 5},
      {"largest length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
       BodyFraming::kLength, 9223372036854775807ULL},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::kChunked, 0},
      {"chunked any case", "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: ChUnKeD\r\n\r\n",
       BodyFraming::kChunked, 0},
      {"te ignored on 1.0, length honoured",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
       BodyFraming::kLength, 5},
      {"chunked ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::kNone, 0},
      {"two te ignored on 1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n",
       BodyFraming::kNone, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ParsedHead parsed = parseComplete(c.head);
    ASSERT_EQ(parsed.error, HeadError::kNone);
    EXPECT_EQ(parsed.head.framing, c.framing);
    // Repeated lengths are compared as trimmed text, not as numbers: "5" and " 5 " agree and give
    // 5, while "5" and "05" are refused in the table below.
    EXPECT_EQ(parsed.head.content_length, c.length);
  }

  // A length may hold digits only and go up to 9223372036854775807, which is 2^63 - 1; one more is
  // refused. On HTTP/1.1 any Transfer-Encoding other than a single "chunked" is kNotImplementedTE.
  // Chunked together with a Content-Length is kBadRequest in either order, even when the length is
  // 0, because the end of the body would be ambiguous.
  const Rejected kRejected[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", HeadError::kBadRequest},  // sign
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", HeadError::kBadRequest},  // sign
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1_0\r\n\r\n", HeadError::kBadRequest},  // "_"
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n",
       HeadError::kBadRequest},  // list
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5 5\r\n\r\n", HeadError::kBadRequest},  // SP
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", HeadError::kBadRequest},  // hex
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", HeadError::kBadRequest},    // empty
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length:  \r\n\r\n", HeadError::kBadRequest},  // blank
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n",
       HeadError::kBadRequest},  // 2^63
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HeadError::kBadRequest},  // beyond 64 bits
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       HeadError::kBadRequest},  // two different lengths
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
       HeadError::kBadRequest},                                                  // differ as text
      {"POST / HTTP/1.0\r\nContent-Length: x\r\n\r\n", HeadError::kBadRequest},  // also on 1.0
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::kNotImplementedTE},  // not chunked
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HeadError::kNotImplementedTE},  // a list
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadError::kNotImplementedTE},  // a list
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n",
       HeadError::kNotImplementedTE},  // not chunked
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n",
       HeadError::kNotImplementedTE},  // empty
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadError::kNotImplementedTE},  // two lines
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       HeadError::kBadRequest},  // both framings
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::kBadRequest},  // both framings, other order
  };
  for (const Rejected& r : kRejected) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(parseComplete(r.input).error, r.error);
  }
}

// Each input fails two checks; the earlier check decides.
TEST(ParseHeadTest, FirstFailingCheckDecides) {
  // Together the rows fix this order: a malformed request line comes before an unsupported
  // version, a second Host before the framing, the framing before the version, the version before
  // a missing or malformed Host, and Host before the other names and values. Moving a check
  // changes which error, and so which reply, a client gets for a head with two faults.
  const Rejected kCases[] = {
      {"GET / HTTP/2.0\r\n\r\n", HeadError::kVersion},               // version before missing Host
      {"GET / HTTP/3.0\r\nHost: a b\r\n\r\n", HeadError::kVersion},  // version before Host value
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       HeadError::kBadRequest},  // framing before missing Host
      {"GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::kNotImplementedTE},  // framing before version support
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::kBadRequest},                               // several Host before framing
      {"GET /%zz HTTP/2.0\r\n\r\n", HeadError::kBadRequest},  // target before version support
      {"G(T / HTTP/2.0\r\n\r\n", HeadError::kBadRequest},     // method before version support
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", HeadError::kBadRequest},  // syntax before missing Host
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadError::kMissingHost},  // Host before names
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n",
       HeadError::kMissingHost},  // "Host " is no Host, and Host comes before names
      {"GET / HTTP/1.1\r\nHost: a b\r\nX-A: \x01\r\n\r\n",
       HeadError::kMalformedHost},  // Host value before other values
  };
  for (const Rejected& r : kCases) {
    SCOPED_TRACE(r.input);
    // The two faults in a row would give different errors wherever the order matters, so the error
    // returned shows which check ran first.
    EXPECT_EQ(parseComplete(r.input).error, r.error);
  }
}

TEST(ParseHeadTest, HeaderLookup) {
  // Connection and X-A both appear twice in different letter case, so the lookups below can show
  // which line they take. The views in the result stay valid because parseComplete keeps its own
  // copy of the text.
  const ParsedHead parsed = parseComplete(
      "GET / HTTP/1.1\r\nHost: h\r\nconnection: Keep-Alive, Upgrade\r\nX-A: 1\r\n"
      "CONNECTION:  close \r\nx-a: 2\r\nExpect: closed\r\n\r\n");
  ASSERT_EQ(parsed.error, HeadError::kNone);
  const RequestHead& head = parsed.head;
  EXPECT_EQ(head.header("X-A"), "1");  // the first of two, name in any case
  EXPECT_EQ(head.header("connection"), "Keep-Alive, Upgrade");
  // An absent field is nullopt and not an empty text, because a field may be sent with an empty
  // value.
  EXPECT_EQ(head.header("X-B"), std::nullopt);
  EXPECT_TRUE(head.hasToken("Connection", "keep-alive"));
  EXPECT_TRUE(head.hasToken("Connection", "UPGRADE"));
  // Unlike header(), which gives the first line only, hasToken looks through every line with that
  // name. A token is compared without the spaces around it and in any letter case, so "  close "
  // matches.
  EXPECT_TRUE(head.hasToken("Connection", "close"));  // in the second line
  EXPECT_FALSE(head.hasToken("Expect", "close"));     // a whole token only
  EXPECT_FALSE(head.hasToken("Connection", "keep"));
  // An absent field holds no token, not even the empty one.
  EXPECT_FALSE(head.hasToken("X-B", ""));
  EXPECT_TRUE(head.atLeast11());
  EXPECT_FALSE(parseComplete("GET / HTTP/1.0\r\n\r\n").head.atLeast11());
}

// The bytes on the wire, for a head that fails each way.
TEST(RawReplyTest, ExactBytesForEveryError) {
  // Ties a real head to its error and that error to the exact bytes sent, so a change in the
  // parser or in the reply text shows up here.
  struct Case {
    std::string_view head;
    HeadError error;
    std::string_view reply;
  };
  // The replies carry no Content-Length; the body ends when the connection closes, which is why
  // each one says "Connection: close". They start with HTTP/1.1 even when the request named
  // another version, as the HTTP/0.9 row shows. Body and reason are the same text except for 501,
  // whose body has its own wording.
  const Case kCases[] = {
      {"GET  / HTTP/1.1\r\n\r\n", HeadError::kBadRequest,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::kNotImplementedTE,
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding"},
      {"GET / HTTP/0.9\r\n\r\n", HeadError::kVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET / HTTP/1.1\r\n\r\n", HeadError::kMissingHost,
       "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::kMalformedHost,
       "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", HeadError::kInvalidHeaderName,
       "HTTP/1.1 400 Bad Request: invalid header name\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: invalid header name"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: \x7f\r\n\r\n", HeadError::kInvalidHeaderValue,
       "HTTP/1.1 400 Bad Request: invalid header value\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: invalid header value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.head);
    const HeadError error = parseComplete(c.head).error;
    EXPECT_EQ(error, c.error);
    // The reply is built from the error the parser gave, not from the one in the table, so both
    // halves of the path are tested together.
    EXPECT_EQ(rawReply(error), c.reply);
  }
  // A head without an error has no reply of this kind, and the result is empty.
  EXPECT_EQ(rawReply(HeadError::kNone), "");
  EXPECT_EQ(rawReply431(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
}

TEST(FindHeadEndTest, FindsFirstEmptyLine) {
  // The input is head followed by after. They are kept apart so that the expected length can be
  // read off the first part.
  struct Case {
    const char* name;
    std::string_view head;   // through the first empty line; empty when there is none
    std::string_view after;  // bytes buffered behind it
  };
  // Either part of an empty line's end may vary, "\n" or "\r\n", but a line holding a space or a
  // spare CR is not empty. In "POST" with "\r\n\r\n" behind it, the first empty line decides and
  // the later ones belong to the body.
  const Case kCases[] = {
      {"crlf", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"bare lf", "GET / HTTP/1.1\nHost: h\n\n", ""},
      {"lf then crlf", "GET / HTTP/1.1\n\r\n", ""},
      {"crlf then lf", "GET / HTTP/1.1\r\n\n", ""},
      {"body behind", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "\r\n\r\n"},
      {"next request behind", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
      {"empty request line", "\r\n", "GET / HTTP/1.1\r\n\r\n"},
      {"empty request line, bare lf", "\n", "\n"},
      {"nothing yet", "", ""},
      {"no empty line yet", "", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"cr of the empty line only", "", "GET / HTTP/1.1\r\nHost: h\r\n\r"},
      {"two CRs make no line end", "", "GET / HTTP/1.1\r\r\n"},
      {"a lone CR line is not empty", "", "GET / HTTP/1.1\r\n\r\r\n"},
      {"a space line is not empty", "", "GET / HTTP/1.1\r\n \r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer buffer(std::string(c.head) + std::string(c.after));
    const std::string_view all = buffer.view();
    const bool complete = !c.head.empty();
    // The length means two things: for a complete head, its size up to and including the empty
    // line; otherwise, how many bytes were scanned, which is all of them.
    const HeadEnd expected = complete ? HeadEnd{HeadScan::kComplete, c.head.size()}
                                      : HeadEnd{HeadScan::kNeedMore, all.size()};
    const HeadEnd whole = findHeadEnd(all);
    EXPECT_EQ(whole.scan, expected.scan);
    EXPECT_EQ(whole.length, expected.length);

    // Resumed after each split point.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      const HeadEnd first = findHeadEnd(all.substr(0, cut));
      // The prefix already holds the whole head, so there is nothing to resume. Bytes behind the
      // head must not change the length found.
      if (complete && cut >= c.head.size()) {
        EXPECT_EQ(first.scan, HeadScan::kComplete) << "cut at " << cut;
        EXPECT_EQ(first.length, c.head.size()) << "cut at " << cut;
        continue;
      }
      // A fatal check, because the length is used just below as the place to resume and has that
      // meaning only for kNeedMore.
      ASSERT_EQ(first.scan, HeadScan::kNeedMore) << "cut at " << cut;
      EXPECT_EQ(first.length, cut);
      // The second call gets the whole buffer again, not just the new bytes, so it can look back
      // at a line end that the cut went through, such as "\r\n\r" followed by "\n".
      const HeadEnd second = findHeadEnd(all, kHeadLimit, first.length);
      EXPECT_EQ(second.scan, expected.scan) << "cut at " << cut;
      EXPECT_EQ(second.length, expected.length) << "cut at " << cut;
    }

    // Growing one byte at a time.
    HeadEnd grown{HeadScan::kNeedMore, 0};
    // Each step resumes from the length of the step before, so an error in the resume position
    // would build up over the steps. The loop starts with no bytes and stops at the first result
    // other than kNeedMore.
    for (std::size_t size = 0; size <= all.size() && grown.scan == HeadScan::kNeedMore; ++size) {
      grown = findHeadEnd(all.substr(0, size), kHeadLimit, grown.length);
    }
    EXPECT_EQ(grown.scan, expected.scan);
    EXPECT_EQ(grown.length, expected.length);
  }
}

TEST(FindHeadEndTest, Limit) {
  // The head is 27 bytes long, so n is 27 below and n - 1 is 26.
  const ExactBuffer buffer("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string_view head = buffer.view();
  const std::size_t n = head.size();

  // The limit is inclusive: a head of 27 bytes is found with a limit of 27.
  const HeadEnd at_limit = findHeadEnd(head, n);
  EXPECT_EQ(at_limit.scan, HeadScan::kComplete);
  EXPECT_EQ(at_limit.length, n);
  EXPECT_EQ(findHeadEnd(head, n - 1).scan, HeadScan::kTooLarge);  // the end is one byte too far
  // With 26 of the 27 bytes there and a limit of 27, one more byte may still complete the head, so
  // the answer is to wait.
  EXPECT_EQ(findHeadEnd(head.substr(0, n - 1), n).scan, HeadScan::kNeedMore);
  // The same 26 bytes already fill a limit of 26 without an end. No further byte could help, so
  // this is refused at once and does not wait for more input.
  EXPECT_EQ(findHeadEnd(head.substr(0, n - 1), n - 1).scan, HeadScan::kTooLarge);
  // Resuming keeps the limit.
  const HeadEnd partial = findHeadEnd(head.substr(0, 10), n - 1);
  ASSERT_EQ(partial.scan, HeadScan::kNeedMore);
  // The limit counts from the start of the buffer and not from the resume position. Ten bytes were
  // scanned before, and the remaining 17 would fit into 26 if they were counted alone.
  EXPECT_EQ(findHeadEnd(head, n - 1, partial.length).scan, HeadScan::kTooLarge);
}

TEST(FindHeadEndTest, DefaultLimitIsOneMebibyteAndFourKibibytes) {
  // 1048576 + 4096 = 1052672.
  EXPECT_EQ(kHeadLimit, 1052672u);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  const std::string end = "\r\n\r\n";
  // The value is padded until the whole head has exactly the limit's size: the start takes 32
  // bytes and the end 4, which leaves 1052636 for the filler.
  const std::string fits = start + std::string(kHeadLimit - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(fits.size(), kHeadLimit);

  const ExactBuffer exact(fits);
  const HeadEnd found = findHeadEnd(exact.view());
  EXPECT_EQ(found.scan, HeadScan::kComplete);
  EXPECT_EQ(found.length, kHeadLimit);
  // The parser must accept what the scan lets through; a single value of more than a million bytes
  // is no error of its own.
  EXPECT_EQ(parseHead(exact.view()).error, HeadError::kNone);

  // One more filler byte puts the last LF just past the limit.
  const ExactBuffer over(start + std::string(kHeadLimit - start.size() - end.size() + 1, 'a') +
                         end);
  EXPECT_EQ(findHeadEnd(over.view()).scan, HeadScan::kTooLarge);
  // One byte below the limit there is still room for an end, so the scan asks for more; with the
  // limit filled and no end found, it refuses.
  EXPECT_EQ(findHeadEnd(over.view().substr(0, kHeadLimit - 1)).scan, HeadScan::kNeedMore);
  EXPECT_EQ(findHeadEnd(over.view().substr(0, kHeadLimit)).scan, HeadScan::kTooLarge);

  // Read by read, as a connection would.
  HeadEnd scan{HeadScan::kNeedMore, 0};
  std::size_t buffered = 0;
  // The second condition ends the loop even if the scan never refuses; the check after it then
  // reports that.
  while (scan.scan == HeadScan::kNeedMore && buffered < over.view().size()) {
    buffered = std::min(over.view().size(), buffered + 4096);
    // Each read adds up to 4096 bytes and resumes from the last length. The limit is 257 such
    // reads, so the refusal comes with the 257th, before the final byte is buffered.
    scan = findHeadEnd(over.view().substr(0, buffered), kHeadLimit, scan.length);
  }
  EXPECT_EQ(scan.scan, HeadScan::kTooLarge);
  // The head must not be refused before the limit is reached, since until then it could still end
  // in time.
  EXPECT_GE(buffered, kHeadLimit);
}

}  // namespace
}  // namespace notesd::http
