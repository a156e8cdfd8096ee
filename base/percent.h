// Percent-decoding of URL parts: a path segment ("+" is itself) or a form
// name or value ("+" is a space). Pure functions; the decoded text is owned
// by the caller. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace notesd::base {

// What a "+" stands for: itself in a path, a space in a form.
enum class PlusSign { kLiteral, kSpace };

// `text` with every "%" and two hex digits (either case) replaced by that
// byte, and each "+" as `plus` says. std::nullopt when a "%" is not followed
// by two hex digits.
std::optional<std::string> percentDecode(std::string_view text, PlusSign plus);

// True when every "%" in `text` is followed by two hex digits.
bool hasValidEscapes(std::string_view text);

}  // namespace notesd::base
