/*
 * Folds both sides with asciiLower to compare them, and walks a list one comma-separated item at a
 * time.
 */
#include "base/ascii.h"

#include <algorithm>
#include <cstddef>

#include "base/trim.h"

namespace notesd::base {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

bool listHasToken(std::string_view list, std::string_view token) {
  for (;;) {
    const std::size_t comma = list.find(',');
    // Without a comma, npos makes substr take the whole rest, so the last item is compared too.
    if (equalsIgnoreCase(trimSpaceAndTab(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace notesd::base
