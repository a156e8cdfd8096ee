/*
 * Pins, character for character, the text built for real numbers, quoted names and store errors.
 * The first three tests are tables: a row holds the inputs with the exact text expected, and a
 * loop runs the rows, going on past a mismatch. The last test calls the scan error builders
 * directly and expects the column name in the quoted form that the second test covers. The tests
 * share no state, so any of them can run alone.
 */
#include "notes/value_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace notesd::notes {
namespace {

using namespace std::string_literals;

TEST(RealText, ShortestDigitsPlainOrWithExponent) {
  struct Case {
    const char* name;
    double input;
    const char* expected;
  };
  // Plain notation covers decimal exponents -4 to 5, whatever the digit count: 123456.7 stays
  // plain while 1000000 turns into 1e+06. The exponent has a sign and at least two digits.
  // Negative zero compares equal to zero, so its row needs the sign itself to be looked at.
  const Case cases[] = {
      {"lowest plain exponent", 0.0001, "0.0001"},
      {"below plain range", 1e-05, "1e-05"},
      {"fraction", 1.5, "1.5"},
      {"highest plain exponent", 123456, "123456"},
      {"plain with fraction", 123456.7, "123456.7"},
      {"plain with trailing zeros", 100000, "100000"},
      {"first exponent form", 1000000, "1e+06"},
      {"exponent form with digits", 1234567, "1.234567e+06"},
      {"negative", -2.5, "-2.5"},
      {"negative exponent form", -1e6, "-1e+06"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"whole number", 12.0, "12"},
      {"two exponent digits", 1e21, "1e+21"},
      {"padded small exponent", 1e-7, "1e-07"},
      {"three exponent digits", 1e100, "1e+100"},
      {"plain small with digits", 0.00012345, "0.00012345"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"positive infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(realText(c.input), c.expected);
  }
}

TEST(QuotedName, EscapesQuotesControlsAndMalformedUtf8) {
  struct Case {
    const char* name;
    // A std::string, since a char pointer would end the zero byte row at "a" and lose the rest.
    std::string input;
    std::string expected;
  };
  // Malformed UTF-8 is escaped byte by byte, and reading resumes right after the bad byte: in e2
  // c3 a9 only e2 is escaped, and c3 a9 is kept as a good pair. Kept bytes need ordinary literals
  // for the expected text, because a raw string would hold the backslashes themselves.
  const Case cases[] = {
      {"plain", "data", R"("data")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"zero byte", "a\0b"s, R"("a\x00b")"},
      {"other controls", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"space and tilde kept", " ~", R"(" ~")"},
      {"two-byte sequence kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"four-byte sequence kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"byte that starts nothing", "\xff", R"("\xff")"},
      {"cut short by the end", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xc0\x80", R"("\xc0\x80")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"bad byte then good sequence", "\xe2\xc3\xa9", "\"\\xe2\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotedName(c.input), c.expected);
  }
}

TEST(SqliteErrorText, JoinsGenericTextMessageCodeAndBusyMark) {
  struct Case {
    const char* name;
    const char* generic;
    const char* message;
    int code;
    const char* expected;
  };
  // A message equal to the generic text is written once. The busy mark goes by the whole code, not
  // its low byte: 517 is 2 * 256 + 5, yet only 5 is marked.
  const Case cases[] = {
      {"message differs", "SQL logic error", "no such table: notes", 1,
       "SQL logic error: no such table: notes (1)"},
      {"plain busy is marked", "database is locked", "database is locked", 5,
       "database is locked (5) (SQLITE_BUSY)"},
      {"extended busy is not marked", "database is locked", "database is locked", 517,
       "database is locked (517)"},
      {"failed open", "unable to open database file", "unable to open database file", 14,
       "unable to open database file (14)"},
      {"extended constraint code", "constraint failed", "CHECK constraint failed: short_text", 275,
       "constraint failed: CHECK constraint failed: short_text (275)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqliteErrorText(c.generic, c.message, c.code), c.expected);
  }
}

TEST(ScanErrorText, NamesColumnQuoted) {
  EXPECT_EQ(
      nullScanErrorText(2, "data"),
      R"(sql: Scan error on column index 2, name "data": converting NULL to string is unsupported)");
  // The newline in the name comes out as a backslash and an n, so the error stays on one line.
  EXPECT_EQ(
      nullScanErrorText(0, "a\"b\n"),
      R"(sql: Scan error on column index 0, name "a\"b\n": converting NULL to string is unsupported)");
  // Only the expected count is passed in; the closing 3 is fixed text.
  EXPECT_EQ(columnCountErrorText(4), "sql: expected 4 destination arguments in Scan, not 3");
}

}  // namespace
}  // namespace notesd::notes
