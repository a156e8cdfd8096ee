#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace notesd::base {
namespace {

// Only the 52 ASCII letters change case; every other byte, UTF-8 lead and
// continuation bytes included, comes back as it went in.
TEST(AsciiCase, OnlyAsciiLettersChange) {
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    const std::size_t up = upper.find(c);
    const std::size_t low = lower.find(c);
    EXPECT_EQ(isAsciiUpper(c), up != std::string::npos);
    EXPECT_EQ(isAsciiLower(c), low != std::string::npos);
    EXPECT_EQ(asciiLower(c), up != std::string::npos ? lower[up] : c);
    EXPECT_EQ(asciiUpper(c), low != std::string::npos ? upper[low] : c);
  }
}

}  // namespace
}  // namespace notesd::base
