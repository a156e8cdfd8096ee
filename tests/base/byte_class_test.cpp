#include "base/byte_class.h"

#include <gtest/gtest.h>

#include <string>

namespace notesd::base {
namespace {

const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const std::string kDigits = "0123456789";

// Every byte that is not a control byte (00-1F, 7F).
std::string nonControlBytes() {
  std::string bytes;
  for (int b = 0x20; b < 0x100; ++b) {
    if (b != 0x7F) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

// Each class against its members spelled out, over all 256 bytes.
TEST(ByteClasses, HoldExactlyTheirMembers) {
  struct Case {
    const char* name;
    ByteClass cls;
    std::string members;
  };
  const Case cases[] = {
      {"token", kTokenByte, kLetters + kDigits + "!#$%&'*+-.^_`|~"},
      // Appended, not "\t" + text: g++ 12 at -O3 reports a false overlap for the latter.
      {"header value", kHeaderValueByte, std::string("\t").append(nonControlBytes())},
      {"target", kTargetByte, nonControlBytes()},
      {"host name", kHostNameByte, kLetters + kDigits + "-._~!$&'()*+,;="},
      {"Host header", kHostHeaderByte, kLetters + kDigits + "!$%&'()*+,-.:;=[]_~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      EXPECT_EQ(isByteOf(byte, c.cls), c.members.find(byte) != std::string::npos) << "byte " << b;
    }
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
