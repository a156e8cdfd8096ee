// ASCII letter case, byte by byte: only A-Z and a-z change, every other byte
// (UTF-8 included) stays as it is, and no locale can change that. Pure
// functions; safe from any thread.
#pragma once

#include <string_view>

namespace notesd::base {

constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

constexpr char asciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII letters compared without regard to case, all other bytes exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the comma-separated list holds `token` (items trimmed of SP/HT,
// compared without regard to ASCII case), as in HTTP's Connection and Expect.
bool listHasToken(std::string_view list, std::string_view token);

}  // namespace notesd::base
