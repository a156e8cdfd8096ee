/*
 * Tests three ways of trimming text, and the check for a single space or tab, with tables of input
 * and expected text. The tables differ in what counts as white space: the first trims space and
 * tab alone, the others also take the ASCII line and page controls, next line and no-break space.
 */
#include "base/trim.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/exact_buffer.h"

namespace notesd::base {
namespace {

using testing::ExactBuffer;

// Shared by the three table tests; expected is the text left after trimming.
struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(TrimSpaceAndTab, TrimsOnlySpaceAndTab) {
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"nothing to trim", "a b", "a b"},
      {"both ends", " \t a\tb \t", "a\tb"},
      {"only white space", " \t ", ""},
      {"line ends are kept", "\r\na\r\n", "\r\na\r\n"},
      {"vertical tab and form feed are kept", "\va\f", "\va\f"},
      {"no-break space is kept",
       "\xc2\xa0"
       "a",
       "\xc2\xa0"
       "a"},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary ExactBuffer lives until the whole assertion has been evaluated, so a result
    // that points into it can still be compared.
    EXPECT_EQ(trimSpaceAndTab(ExactBuffer(c.input).view()), c.expected);
  }
}

TEST(TrimLatin1WhiteSpace, TrimsAsciiWhiteSpaceNelAndNoBreakSpace) {
  // Next line and no-break space are two bytes each in UTF-8, C2 85 and C2 A0, so half of a pair
  // must not be trimmed. The literals are split after a hex escape because "\xa0a" would be read
  // as one longer escape.
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"nothing to trim", "a b", "a b"},
      {"ASCII white space", " \t\n\v\f\ra\r\f\v\n\t ", "a"},
      {"next line",
       "\xc2\x85"
       "a"
       "\xc2\x85",
       "a"},
      {"no-break space",
       "\xc2\xa0\xc2\xa0"
       "a"
       "\xc2\xa0",
       "a"},
      {"mixed",
       " \xc2\xa0\t"
       "a b"
       "\xc2\x85 ",
       "a b"},
      {"inner white space kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"only white space", "\xc2\xa0 \xc2\x85", ""},
      {"other C2 sequence kept",
       "\xc2\xa9"
       "a"
       "\xc2\xa9",
       "\xc2\xa9"
       "a"
       "\xc2\xa9"},
      {"lone C2 kept",
       "\xc2"
       "a"
       "\xc2",
       "\xc2"
       "a"
       "\xc2"},
      {"lone A0 kept",
       "\xa0"
       "a"
       "\xa0",
       "\xa0"
       "a"
       "\xa0"},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimLatin1WhiteSpace(ExactBuffer(c.input).view()), c.expected);
  }
}

TEST(TrimLatin1WhiteSpace, LeadingOnly) {
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"front trimmed, back kept",
       " \xc2\xa0"
       "a \xc2\xa0",
       "a \xc2\xa0"},
      {"only white space", "\t\xc2\x85", ""},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimLeadingLatin1WhiteSpace(ExactBuffer(c.input).view()), c.expected);
  }
}

TEST(IsSpaceOrTab, OnlySpaceAndTab) {
  // An int counter can reach 256 and end the loop, which a char could not.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(isSpaceOrTab(c), c == ' ' || c == '\t') << b;
  }
}

}  // namespace
}  // namespace notesd::base
