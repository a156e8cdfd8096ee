// Trimming white space off texts. Two sets are in use: HTTP's optional white
// space (SP and HT) in header lines and lists, and the wider Latin-1 white
// space around the parts of a Content-Type. Pure functions returning views
// into their argument; safe from any thread.
#pragma once

#include <string_view>

namespace notesd::base {

constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// `text` without leading and trailing SP and HT.
std::string_view trimSpaceAndTab(std::string_view text);

// `text` without leading and trailing Latin-1 white space: SP, HT, LF, VT,
// FF, CR, and NEL (U+0085) and NO-BREAK SPACE (U+00A0) in their UTF-8 form.
std::string_view trimLatin1WhiteSpace(std::string_view text);

// `text` without leading Latin-1 white space (the same set).
std::string_view trimLeadingLatin1WhiteSpace(std::string_view text);

}  // namespace notesd::base
