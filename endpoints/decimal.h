// Strict decimal parsing of signed 64-bit integers, for numeric request
// parameters such as the limit of /get. Pure; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace notesd::endpoints {

// The value of `text` when it is exactly an optional "+" or "-" and one or
// more ASCII digits (leading zeros allowed) whose value fits in 64 signed
// bits; "-0" and "+0" are 0. std::nullopt for anything else: the empty text,
// a sign alone or doubled, white space anywhere, "_", "0x", ".", exponents,
// non-ASCII digits, or a value out of range.
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace notesd::endpoints
