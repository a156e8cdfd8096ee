#include "http/form.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/percent.h"
#include "base/trim.h"

namespace notesd::http {
namespace {

constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// Senders pad the parts of a Content-Type with more than SP and HT.
void skipSpace(std::string_view& s) { s = base::trimLeadingLatin1WhiteSpace(s); }

bool isSeparator(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

bool isTokenByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7E && !isSeparator(c);
}

// Takes the longest run of token bytes off the front of `s`.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenByte(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Takes a quoted string, opening quote included, off the front of `s`.
// False when it has no closing quote or holds a CR or LF.
bool takeQuotedString(std::string_view& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash quotes only a separator (the quote and backslash are
    // separators too); before anything else it is a literal backslash.
    if (c == '\\' && i + 1 < s.size() && isSeparator(s[i + 1])) {
      ++i;
    } else if (c == '\r' || c == '\n') {
      return false;
    }
  }
  return false;
}

// Reads one `; name=value` parameter off the front of `s` (leading white space
// already skipped). Returns the name as sent, or the empty view when the
// parameter is malformed; `s` is advanced only on success.
std::string_view takeParameter(std::string_view& s) {
  std::string_view rest = s;
  if (rest.empty() || rest[0] != ';') return {};
  rest.remove_prefix(1);
  skipSpace(rest);
  std::string_view name = takeToken(rest);
  if (name.empty()) return {};
  skipSpace(rest);
  if (rest.empty() || rest[0] != '=') return {};
  rest.remove_prefix(1);
  skipSpace(rest);
  if (rest.empty()) return {};
  if (rest[0] == '"') {
    if (!takeQuotedString(rest)) return {};
  } else if (takeToken(rest).empty()) {
    return {};
  }
  s = rest;
  return name;
}

}  // namespace

bool nextFormPiece(std::string_view& text, FormPiece& piece) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view raw = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (raw.empty()) continue;
    const std::size_t eq = raw.find('=');
    piece.raw_name = raw.substr(0, eq);
    piece.raw_value = eq == std::string_view::npos ? std::string_view() : raw.substr(eq + 1);
    // The ";" test is a failure even for what would decode fine, whereas an
    // empty piece (as in "a=1&&b=2") is merely skipped.
    piece.usable = raw.find(';') == std::string_view::npos && base::hasValidEscapes(raw);
    return true;
  }
  return false;
}

bool decodesTo(std::string_view raw, std::string_view decoded) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++at) {
    if (at == decoded.size()) return false;
    char c = raw[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      c = static_cast<char>(base::hexDigitValue(raw[i + 1]) * 16 + base::hexDigitValue(raw[i + 2]));
      i += 2;
    }
    if (c != decoded[at]) return false;
  }
  return at == decoded.size();
}

std::string formDecode(std::string_view raw) {
  return base::percentDecode(raw, base::PlusSign::kSpace).value_or(std::string());
}

bool isUrlEncodedForm(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  std::string_view media_type = base::trimLatin1WhiteSpace(content_type.substr(0, semicolon));
  if (media_type.size() != kFormMediaType.size()) return false;
  for (std::size_t i = 0; i < media_type.size(); ++i) {
    if (base::asciiLower(media_type[i]) != kFormMediaType[i]) return false;
  }
  if (semicolon == std::string_view::npos) return true;

  std::string_view rest = content_type.substr(semicolon);
  // A set, not a list: a header may carry a great many parameters.
  std::unordered_set<std::string> seen;
  while (true) {
    skipSpace(rest);
    if (rest.empty()) return true;
    std::string_view raw_name = takeParameter(rest);
    // A malformed parameter (trailing ";" included) ends the reading; what
    // was read so far decides.
    if (raw_name.empty()) return true;
    std::string name(raw_name);
    for (char& c : name) c = base::asciiLower(c);
    if (!seen.insert(std::move(name)).second) return false;
  }
}

}  // namespace notesd::http
