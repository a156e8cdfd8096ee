// The texts a reply is framed with: canonical header names, the status line,
// the detected content type, the Date value and the chunked coding.
#include "http/reply_texts.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "tests/support/exact_buffer.h"

namespace notesd::http {
namespace {

using testing::ExactBuffer;

TEST(CanonicalHeaderName, UpperCaseAtTheStartAndAfterEachDash) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"cOnNeCtIoN", "Connection"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"Date", "Date"},
      {"te", "Te"},
      {"x-1a", "X-1a"},      // a digit is not a letter: the next one stays lower
      {"a--b", "A--B"},      // every dash counts
      {"-x", "-X"},          // a leading dash too
      {"x-", "X-"},          // nothing follows the last dash
      {"etag_v", "Etag_v"},  // only a dash starts a word
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalHeaderName(ExactBuffer(c.name).view()), c.canonical);
  }
}

std::string statusLine(bool http11, int status) {
  std::string line;
  appendStatusLine(line, http11, status);
  return line;
}

// The first line of every reply the server frames itself or a handler of
// ours asks for, as the client reads it.
TEST(StatusLine, TheLinesTheServiceSends) {
  struct Case {
    bool http11;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {true, 200, "HTTP/1.1 200 OK\r\n"},
      {false, 200, "HTTP/1.0 200 OK\r\n"},
      {true, 301, "HTTP/1.1 301 Moved Permanently\r\n"},   // an unclean path
      {true, 400, "HTTP/1.1 400 Bad Request\r\n"},         // a missing parameter, "*"
      {false, 404, "HTTP/1.0 404 Not Found\r\n"},          // an unknown path
      {true, 417, "HTTP/1.1 417 Expectation Failed\r\n"},  // an Expect we cannot meet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(statusLine(c.http11, c.status), c.line);
  }
}

// Whatever status a handler sets, the line reads as a status line: the
// version, SP, the three digits, SP, a reason of visible bytes and spaces
// (possibly none), CRLF, and nothing else.
TEST(StatusLine, EveryStatusGivesAWellFormedLine) {
  for (int status = 100; status <= 599; ++status) {
    SCOPED_TRACE(status);
    for (const bool http11 : {true, false}) {
      const std::string line = statusLine(http11, status);
      const std::string start = (http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " ";
      ASSERT_GE(line.size(), start.size() + 2);
      EXPECT_EQ(line.substr(0, start.size()), start);
      EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
      const std::string reason = line.substr(start.size(), line.size() - start.size() - 2);
      for (const char c : reason) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << reason;
    }
  }
}

TEST(Chunks, SizeInLowerCaseHexThenTheData) {
  std::string out;
  appendChunk(out, "hello");
  appendChunk(out, "");  // nothing: the last chunk is written on its own
  appendChunk(out, std::string(26, 'x'));
  appendChunkHead(out, 0xABCDEF);
  out.append(kLastChunk);
  EXPECT_EQ(out, "5\r\nhello\r\n1a\r\n" + std::string(26, 'x') + "\r\nabcdef\r\n0\r\n\r\n");
}

TEST(Decimal, AppendsTheDigits) {
  std::string out = "n=";
  appendDecimal(out, 0);
  out.push_back(',');
  appendDecimal(out, 18446744073709551615u);
  EXPECT_EQ(out, "n=0,18446744073709551615");
}

TEST(DetectContentType, TextUnlessTheFirst512BytesHoldAControlByte) {
  constexpr const char* kText = "text/plain; charset=utf-8";
  constexpr const char* kBinary = "application/octet-stream";
  struct Case {
    const char* name;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"empty", "", kText},
      {"plain reply", "This endpoint requires parameters 'user'", kText},
      {"tab, line feed, form feed, carriage return",
       "a\tb\nc\x0c"
       "d\re",
       kText},
      {"escape", "\x1b[1m", kText},
      {"delete", "\x7f", kText},
      {"UTF-8", "caf\xc3\xa9", kText},
      {"bytes that are not UTF-8", "\xff\xfe\x80", kText},
      {"zero byte", std::string("a\0b", 3), kBinary},
      {"0x01", "\x01", kBinary},
      {"backspace", "\x08", kBinary},
      {"vertical tab", "\x0b", kBinary},
      {"0x0e", "\x0e", kBinary},
      {"0x1a", "\x1a", kBinary},
      {"0x1c", "\x1c", kBinary},
      {"0x1f", "\x1f", kBinary},
      {"control byte as the 512th", std::string(511, 'a') + "\x01", kBinary},
      {"control byte as the 513th is not examined", std::string(512, 'a') + "\x01", kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectContentType(ExactBuffer(c.body).view()), c.type);
  }
}

// The Date value names the current second in UTC as an IMF-fixdate.
TEST(HttpDate, CurrentSecondAsImfFixdate) {
  const time_t before = time(nullptr);
  std::string date;
  appendHttpDate(date);
  const time_t after = time(nullptr);
  ASSERT_EQ(date.size(), 29u) << date;
  std::tm parsed{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  ASSERT_NE(end, nullptr) << date;
  EXPECT_EQ(*end, '\0') << date;
  const time_t named = timegm(&parsed);
  EXPECT_LE(before, named) << date;
  EXPECT_LE(named, after) << date;
  // Written out again from the second it names, the text is the same: the
  // day of the week agrees and every field has its fixed width.
  std::tm utc{};
  gmtime_r(&named, &utc);
  char again[64];
  strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  EXPECT_EQ(date, again);
}

TEST(HtmlEscapeTest, EscapesTheFiveCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing to escape", "/get?user=a", "/get?user=a"},
      {"all five", "&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"among other text", "/get?a=1&b=<x>", "/get?a=1&amp;b=&lt;x&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(htmlEscape(ExactBuffer(c.input).view()), c.expected);
  }
}

}  // namespace
}  // namespace notesd::http
