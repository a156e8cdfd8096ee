// The `max` parser against std::from_chars and against a digit-by-digit
// accumulation: it must accept exactly an optional sign and ASCII
// digits whose value fits in 64 signed bits, and give that value. Every
// decimal text of a value made from the input is checked too, with a "+",
// leading zeros and white space around it.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "endpoints/decimal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::endpoints::parseInt64;
using notesd::fuzz::check;
using notesd::fuzz::Exact;

// Grammar and value by hand: sign, digits, the magnitude summed in 64
// unsigned bits and held at a ceiling past the range once it gets there.
std::optional<std::int64_t> reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Up to a tenth of the ceiling the step stays far from wrapping; above
    // it the step is past the ceiling anyway.
    if (magnitude > kCeiling / 10) {
      magnitude = kCeiling + 1;
    } else {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (magnitude > kCeiling) magnitude = kCeiling + 1;
  }
  if (magnitude > (negative ? kCeiling : kCeiling - 1)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == kCeiling ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

// What std::from_chars says of the same text, with the grammar around it:
// from_chars takes a "-" but no "+" and stops at the first non-digit.
std::optional<std::int64_t> viaFromChars(std::string_view text) {
  std::string_view number = text;
  std::string_view digits = text;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '+') number.remove_prefix(1);
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

void checkText(std::string_view text) {
  const Exact exact(text);
  const std::optional<std::int64_t> got = parseInt64(exact.view());
  check(got == reference(text), "parseInt64 differs from the digit-by-digit reference");
  check(got == viaFromChars(text), "parseInt64 differs from std::from_chars");
}

void checkValue(std::int64_t value, std::size_t zeros) {
  const std::string plain = std::to_string(value);
  check(parseInt64(Exact(plain).view()) == value, "its own decimal text");
  std::string padded = plain;
  std::size_t at = value < 0 ? 1 : 0;
  padded.insert(at, zeros, '0');
  check(parseInt64(Exact(padded).view()) == value, "leading zeros");
  if (value >= 0) check(parseInt64(Exact("+" + padded).view()) == value, "plus sign");
  for (const char* space : {" ", "\t", "\n", "\r", "\v", "\f"}) {
    check(!parseInt64(Exact(space + plain).view()), "leading white space accepted");
    check(!parseInt64(Exact(plain + space).view()), "trailing white space accepted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkText(text);
  if (size >= 8) {
    std::int64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    checkValue(value, size - 8);
  }
  return 0;
}
