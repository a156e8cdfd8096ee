/*
 * Each trim narrows a view from its ends; for the Latin-1 set a helper gives the byte length of
 * the one space standing there, 1 or 2, and 0 ends the loop.
 */
#include "base/trim.h"

#include <cstddef>

namespace notesd::base {
namespace {

bool isAsciiWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// NEL and NO-BREAK SPACE are C2 85 and C2 A0 in UTF-8.
bool isTwoByteSpace(char first, char second) {
  return first == '\xC2' && (second == '\x85' || second == '\xA0');
}

std::size_t leadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiWhiteSpace(s[0])) return 1;
  if (s.size() >= 2 && isTwoByteSpace(s[0], s[1])) return 2;
  return 0;
}

// A last byte A0 counts only after C2: "à" is C3 A0 and must not lose its second byte.
std::size_t trailingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiWhiteSpace(s.back())) return 1;
  const std::size_t n = s.size();
  if (n >= 2 && isTwoByteSpace(s[n - 2], s[n - 1])) return 2;
  return 0;
}

}  // namespace

std::string_view trimSpaceAndTab(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimLeadingLatin1WhiteSpace(std::string_view text) {
  while (const std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  return text;
}

std::string_view trimLatin1WhiteSpace(std::string_view text) {
  // An all-space text is already empty after this, and trailingSpaceLength gives 0 for it.
  text = trimLeadingLatin1WhiteSpace(text);
  while (const std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace notesd::base
