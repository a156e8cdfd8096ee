// Byte classes of HTTP request heads: one 256-entry table, built at compile
// time and indexed by the byte as unsigned char, so that a parser asks one
// load and one mask per byte instead of searching a set. ASCII only: no
// locale can change it. Constant; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"

namespace notesd::base {

// The bits of a table entry; a byte may be in several classes.
enum ByteClass : std::uint8_t {
  kTokenByte = 1 << 0,        // tchar: methods and header names
  kHeaderValueByte = 1 << 1,  // a header value: HT, and every byte but a control byte
  kTargetByte = 1 << 2,       // a request target (path, query): every byte but a control byte
  kHostNameByte = 1 << 3,     // a registered host name in a URL authority ("%" escapes aside)
  kHostHeaderByte = 1 << 4,   // a Host header value: a name, an IP literal, escapes, a port
  kDigitByte = 1 << 5,        // 0-9
  kLetterByte = 1 << 6,       // A-Z, a-z
};

namespace byte_class_internal {

constexpr bool isDigit(int b) { return b >= '0' && b <= '9'; }
constexpr bool isLetter(int b) {
  return isAsciiUpper(static_cast<char>(b)) || isAsciiLower(static_cast<char>(b));
}

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const bool control = b < 0x20 || b == 0x7F;
    if (!control) table[b] |= kHeaderValueByte | kTargetByte;
    if (isDigit(b)) table[b] |= kDigitByte;
    if (isLetter(b)) table[b] |= kLetterByte;
    if (isDigit(b) || isLetter(b)) table[b] |= kTokenByte | kHostNameByte | kHostHeaderByte;
  }
  table['\t'] |= kHeaderValueByte;
  const auto mark = [&table](std::string_view bytes, ByteClass bit) {
    for (const char c : bytes) table[static_cast<unsigned char>(c)] |= bit;
  };
  mark("!#$%&'*+-.^_`|~", kTokenByte);
  mark("-._~!$&'()*+,;=", kHostNameByte);
  mark("!$%&'()*+,-.:;=[]_~", kHostHeaderByte);
  return table;
}

}  // namespace byte_class_internal

inline constexpr std::array<std::uint8_t, 256> kByteClasses = byte_class_internal::makeTable();

// True when byte `c` is in class `cls`.
constexpr bool isByteOf(char c, ByteClass cls) {
  return (kByteClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

}  // namespace notesd::base
