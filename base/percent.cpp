#include "base/percent.h"

#include <cstddef>

#include "base/hex.h"

namespace notesd::base {

std::optional<std::string> percentDecode(std::string_view text, PlusSign plus) {
  const bool plus_is_space = plus == PlusSign::kSpace;
  // Built in place and returned by name on every path, so the text is never
  // moved between strings on its way out (names and values are short, and a
  // move of a short string is a copy).
  std::optional<std::string> decoded(std::in_place);
  std::string& out = *decoded;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int high = text.size() - i < 3 ? -1 : hexDigitValue(text[i + 1]);
      const int low = high < 0 ? -1 : hexDigitValue(text[i + 2]);
      if (low < 0) {
        decoded.reset();
        return decoded;
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return decoded;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
  }
  return true;
}

}  // namespace notesd::base
