#include "base/byte_class.h"

#include <gtest/gtest.h>

#include <string_view>

namespace notesd::base {
namespace {

bool isControl(int b) { return b < 0x20 || b == 0x7F; }
bool isLetterOrDigit(int b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}
bool in(std::string_view set, int b) { return set.find(static_cast<char>(b)) != set.npos; }

// The HTTP delimiters: what separates the parts of a field, never part of a
// token; with SP they are all the visible ASCII that is not a token byte.
constexpr std::string_view kDelimiters = "\"(),/:;<=>?@[\\]{}";

// Control bytes are in no class, but that HT may stand inside a header
// value; bytes above 0x7F (obs-text, UTF-8) may stand in header values and
// targets only.
TEST(ByteClasses, ControlAndHighBytesOnlyWhereTheGrammarAllowsThem) {
  const ByteClass others[] = {kTokenByte, kHostNameByte, kHostHeaderByte, kDigitByte, kLetterByte};
  for (int b = 0; b < 256; ++b) {
    if (!isControl(b) && b < 0x80) continue;
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    for (const ByteClass cls : others) EXPECT_FALSE(isByteOf(byte, cls)) << cls;
    EXPECT_EQ(isByteOf(byte, kTargetByte), !isControl(b));
    EXPECT_EQ(isByteOf(byte, kHeaderValueByte), !isControl(b) || b == '\t');
  }
}

// Within visible ASCII: a token byte is any but a delimiter; letters and
// digits are in every class that names things; a target or header value
// takes every visible byte and SP.
TEST(ByteClasses, VisibleAsciiByWhatEachFieldMayHold) {
  for (int b = 0x20; b < 0x7F; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    EXPECT_EQ(isByteOf(byte, kTokenByte), b != ' ' && !in(kDelimiters, b));
    EXPECT_TRUE(isByteOf(byte, kTargetByte));
    EXPECT_TRUE(isByteOf(byte, kHeaderValueByte));
    EXPECT_EQ(isByteOf(byte, kDigitByte), b >= '0' && b <= '9');
    EXPECT_EQ(isByteOf(byte, kLetterByte) || isByteOf(byte, kDigitByte), isLetterOrDigit(b));
    if (isLetterOrDigit(b)) {
      EXPECT_TRUE(isByteOf(byte, kHostNameByte));
      EXPECT_TRUE(isByteOf(byte, kHostHeaderByte));
    }
  }
}

// A registered name takes every visible byte but the URL delimiters
// (": / ? # [ ] @"), "%" (escapes are read on their own) and what a URL never
// holds unescaped (SP " < > \ ^ ` { | }); a Host value is such a name with a
// port (":"), an IP literal ("[", "]") and escapes ("%") besides, and nothing
// else: never user info, a path or a query.
TEST(ByteClasses, HostHeaderIsAHostNameWithPortLiteralAndEscapes) {
  constexpr std::string_view kUrlDelimiters = ":/?#[]@";
  constexpr std::string_view kNeverInUrls = " \"<>\\^`{|}";
  constexpr std::string_view kHostExtras = ":[]%";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    const bool visible = b >= 0x20 && b < 0x7F;
    const bool name = visible && !in(kUrlDelimiters, b) && b != '%' && !in(kNeverInUrls, b);
    EXPECT_EQ(isByteOf(byte, kHostNameByte), name);
    EXPECT_EQ(isByteOf(byte, kHostHeaderByte), name || in(kHostExtras, b));
  }
}

// The classes the parser needs to tell apart really differ.
TEST(ByteClasses, KeepTheirDifferences) {
  EXPECT_FALSE(isByteOf(':', kTokenByte));      // ends a header name
  EXPECT_TRUE(isByteOf(':', kHostHeaderByte));  // before a port
  EXPECT_FALSE(isByteOf(':', kHostNameByte));   // a port follows the name
  EXPECT_FALSE(isByteOf('%', kHostNameByte));   // an escape is read on its own
  EXPECT_TRUE(isByteOf('%', kHostHeaderByte));
  EXPECT_FALSE(isByteOf('@', kHostHeaderByte));  // no user info in Host
  EXPECT_TRUE(isByteOf('\t', kHeaderValueByte));
  EXPECT_FALSE(isByteOf('\t', kTargetByte));
  EXPECT_TRUE(isByteOf('\x80', kTargetByte));
  EXPECT_FALSE(isByteOf('\x80', kTokenByte));
}

}  // namespace
}  // namespace notesd::base
