// The UTF-8 well-formedness check shared by the note list text and the
// store's error texts. Pure and constexpr (inline: the note list calls it for
// every non-ASCII byte); safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace notesd::base {

// Length of the well-formed UTF-8 sequence at the start of `bytes`: 1 for an
// ASCII byte, 2 to 4 for a longer one; 0 when `bytes` is empty or no
// well-formed sequence begins there (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut short).
constexpr std::size_t utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range is where overlong forms, surrogates and code
  // points past U+10FFFF are refused.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  const auto second = static_cast<unsigned char>(bytes[1]);
  if (second < second_low || second > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

}  // namespace notesd::base
