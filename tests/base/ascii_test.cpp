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

TEST(AsciiCase, EqualsIgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"close", "clos", false},               // a prefix is not equal
      {"caf\xc3\xa9", "CAF\xc3\x89", false},  // only ASCII letters fold
      {"a[", "A{", false},                    // [ and { differ by the case bit alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
  }
}

TEST(AsciiCase, ListHasToken) {
  const char* const holding[] = {"close", "keep-alive, Close", " \tCLOSE\t ", "upgrade,,close,"};
  for (const char* list : holding) EXPECT_TRUE(listHasToken(list, "close")) << list;
  const char* const lacking[] = {
      "",            // no item at all
      "closed",      // a longer item
      "keep-alive",  // another item
      "clo se",      // space inside an item is kept
      "\"close\"",   // quotes are not taken off
  };
  for (const char* list : lacking) EXPECT_FALSE(listHasToken(list, "close")) << list;
}

}  // namespace
}  // namespace notesd::base
