// The texts a reply's head is made of: canonical header names, reason
// phrases, the detected content type and the Date value.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "server/reply.h"
#include "tests/support/exact_buffer.h"

namespace notesd::server {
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

TEST(ReasonPhrase, EveryStatusTheServerFrames) {
  struct Case {
    int status;
    const char* phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {301, "Moved Permanently"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {417, "Expectation Failed"},
      {500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reasonPhrase(c.status), c.phrase);
  }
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
  const std::string date = httpDate();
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

}  // namespace
}  // namespace notesd::server
