/*
 * Runs utf8SequenceLength over a table of byte strings: it must give the length, 1 to 4, of a
 * well-formed sequence at the front, and 0 for empty, malformed or cut short input.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/support/exact_buffer.h"

namespace notesd::base {
namespace {

using namespace std::string_literals;

using testing::ExactBuffer;

// Some lead bytes narrow the range of the second byte: E0 needs at least A0, ED at most 9F, F0 at
// least 90 and F4 at most 8F. The table has a case on each side of these limits.
TEST(Utf8SequenceLength, WellFormedSequencesAndTheirEdges) {
  struct Case {
    const char* name;
    // A std::string can hold the one-byte text "\0"s; a C string would end before it and look like
    // the empty case.
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "a", 1},
      {"nul byte", "\0"s, 1},
      {"delete", "\x7f", 1},
      {"only the first sequence counts", "ab", 1},
      {"lowest two-byte", "\xc2\x80", 2},
      {"highest two-byte", "\xdf\xbf", 2},
      {"two-byte then more", "\xc3\xa9!", 2},
      {"overlong two-byte", "\xc1\xbf", 0},
      {"overlong C0", "\xc0\x80", 0},
      {"lowest three-byte", "\xe0\xa0\x80", 3},
      {"overlong three-byte", "\xe0\x9f\xbf", 0},
      {"last before the surrogates", "\xed\x9f\xbf", 3},
      {"surrogate", "\xed\xa0\x80", 0},
      {"after the surrogates", "\xee\x80\x80", 3},
      {"highest three-byte", "\xef\xbf\xbf", 3},
      {"lowest four-byte", "\xf0\x90\x80\x80", 4},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0},
      {"highest code point", "\xf4\x8f\xbf\xbf", 4},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead byte that starts nothing", "\xf5\x80\x80\x80", 0},
      {"FF", "\xff", 0},
      {"lone continuation byte", "\x80", 0},
      {"cut short by the end", "\xe2\x82", 0},
      {"four-byte cut short", "\xf0\x9f\x98", 0},
      {"second byte not a continuation", "\xc3\x28", 0},
      {"third byte not a continuation", "\xe2\x82\x28", 0},
      {"fourth byte not a continuation", "\xf0\x9f\x98\xc0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8SequenceLength(ExactBuffer(c.bytes).view()), c.length);
  }
}

}  // namespace
}  // namespace notesd::base
