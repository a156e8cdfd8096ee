// Hexadecimal digits: the value of one digit (percent escapes, chunk sizes)
// and the lower-case digits for writing bytes out. Pure and constexpr; safe
// from any thread.
#pragma once

#include <string_view>

namespace notesd::base {

// "0123456789abcdef": index it with a value 0-15.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// The value 0-15 of an ASCII hex digit in either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

}  // namespace notesd::base
