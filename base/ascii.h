// ASCII letter case, byte by byte: only A-Z and a-z change, every other byte
// (UTF-8 included) stays as it is, and no locale can change that. Constant
// expressions; safe from any thread.
#pragma once

namespace notesd::base {

constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

constexpr char asciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace notesd::base
