/*
 * Checks that hexDigitValue, isHexDigit and kLowerHexDigits agree: digits of either case give 0 to
 * 15, and the characters that border each digit range give -1.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace notesd::base {
namespace {

TEST(HexDigitValue, DigitsOfEitherCase) {
  struct Case {
    char digit;
    int value;
  };
  const Case cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'c', 12}, {'D', 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digit);
    EXPECT_EQ(hexDigitValue(c.digit), c.value);
    EXPECT_TRUE(isHexDigit(c.digit));
  }
  const char refused[] = {
      '/',  ':',  // around the digits
      '@',  'G',  // around the capitals
      '`',  'g',  // around the small letters
      '\0', ' ', 'x', '\x80', '\xff',
  };
  for (const char c : refused) {
    // The cast through unsigned char shows '\x80' as 128 in the trace, not as a negative number
    // where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_EQ(hexDigitValue(c), -1);
    EXPECT_FALSE(isHexDigit(c));
  }
}

TEST(HexDigitValue, ReadsBackTheLowerCaseDigits) {
  ASSERT_EQ(kLowerHexDigits.size(), 16u);
  // The table's index is the digit's value, so 'a' must stand at 10.
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(hexDigitValue(kLowerHexDigits[value]), value);
  }
}

}  // namespace
}  // namespace notesd::base
