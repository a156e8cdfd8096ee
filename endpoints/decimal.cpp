#include "endpoints/decimal.h"

#include <charconv>
#include <system_error>

namespace notesd::endpoints {

std::optional<std::int64_t> parseInt64(std::string_view text) {
  // from_chars takes a "-" but not a "+", so the sign is checked here and
  // only a "-" is handed on with the digits.
  std::string_view number = text;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '+') number.remove_prefix(1);
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace notesd::endpoints
