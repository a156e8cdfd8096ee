#include "endpoints/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/exact_buffer.h"

namespace notesd::endpoints {
namespace {

using namespace std::string_literals;

using testing::ExactBuffer;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInt64Test, AcceptsSignedDecimalDigits) {
  struct Case {
    std::string text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"+0", 0},
      {"-0", 0},
      {"007", 7},
      {"-007", -7},
      {"100", 100},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775807", kMin + 1},
      {"000000000000000000000000000042", 42},
      {"-00000000000000000009223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInt64(ExactBuffer(c.text).view()), c.expected);
  }
}

TEST(ParseInt64Test, RefusesEverythingElse) {
  const std::string refused[] = {
      "",                         // empty
      "+",                        // sign alone
      "-",                        // sign alone
      "--5",                      // two signs
      "+-5",                      // two signs
      "-+5",                      // two signs
      "++5",                      // two signs
      " 5",                       // leading space
      "5 ",                       // trailing space
      "\t5",                      // leading tab
      "5\n",                      // trailing line feed
      "- 5",                      // space after the sign
      "1_000",                    // digit separator
      "1,000",                    // digit separator
      "0x10",                     // base prefix
      "0b1",                      // base prefix
      "1e3",                      // exponent
      "2.5",                      // decimal point
      "5.",                       // decimal point
      "abc",                      // letters
      "5a",                       // trailing letter
      "5-",                       // trailing sign
      "\xd9\xa3",                 // ARABIC-INDIC DIGIT THREE
      "\xef\xbc\x95",             // FULLWIDTH DIGIT FIVE
      "5\0"s,                     // trailing NUL
      "9223372036854775808",      // max + 1
      "+9223372036854775808",     // max + 1
      "-9223372036854775809",     // min - 1
      "18446744073709551616",     // 2^64
      "99999999999999999999999",  // far out of range
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseInt64(ExactBuffer(text).view()), std::nullopt);
  }
}

}  // namespace
}  // namespace notesd::endpoints
