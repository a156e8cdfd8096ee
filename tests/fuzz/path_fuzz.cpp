// Path cleaning and route matching. cleanPath is checked against a plain
// segment-stack reading of the rules and for being idempotent; pathMatches
// against a segment-by-segment comparison with percent-decoding; at most one
// of the service's four routes may match any path; htmlEscape must leave no
// active character and undo exactly.
//
// Input: a path as sent, optionally a NUL byte and a route pattern.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/percent.h"
#include "http/path.h"
#include "http/reply_texts.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Exact;
using namespace notesd::http;

// Returns one more part than there are slashes, empty parts included: "/a/" gives "", "a", "" and
// an empty text gives one empty part. The parts are views into the caller's text, which must
// outlive them.
std::vector<std::string_view> splitAtSlashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// Keeps a stack of segments and joins it again: "/a/./b/../c/" pushes a and b, pops b, pushes c
// and yields "/a/c/".
std::string referenceClean(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitAtSlashes(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to pop is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  // Without this, a path whose segments all cancel, such as "/a/..", would come out empty.
  if (out.empty()) return "/";
  // Only a slash that ends the input is kept: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (path.back() == '/') out += '/';
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape makes the whole result nullopt. A '+' is copied as it stands, which is why
// checkMatch compares with PlusSign::kLiteral.
std::optional<std::string> referenceDecode(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // The length test comes first so that both digits are in range when read: "%4" has i + 2 ==
    // size and is refused, "%41" passes.
    if (i + 2 >= segment.size() || hexValue(segment[i + 1]) < 0 || hexValue(segment[i + 2]) < 0) {
      return std::nullopt;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out += static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2]));
    i += 2;
  }
  return out;
}

// Splits before decoding, so an encoded slash stays inside its segment: "/a%2Fb" is the single
// segment "a/b" and cannot match the pattern "/a/b".
bool referenceMatch(std::string_view path, std::string_view pattern) {
  if (!path.starts_with('/') || !pattern.starts_with('/')) return false;
  const auto got = splitAtSlashes(path.substr(1));
  const auto want = splitAtSlashes(pattern.substr(1));
  // A trailing slash counts as an extra empty segment, so "/get/" does not match "/get".
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::optional<std::string> decoded = referenceDecode(got[i]);
    // A segment with a malformed escape is compared undecoded. The pattern is never decoded.
    if ((decoded ? std::string_view(*decoded) : got[i]) != want[i]) return false;
  }
  return true;
}

void checkClean(std::string_view path) {
  const std::string clean = cleanPath(Exact(path).view());
  check(clean == referenceClean(path), "cleanPath differs from the segment reading");
  check(cleanPath(Exact(clean).view()) == clean, "cleanPath is not idempotent");
  check(clean.starts_with('/'), "clean path without a leading slash");
  check(clean.find("//") == std::string::npos, "clean path with a slash run");
  // The root "/" leaves one empty segment here, which passes.
  for (std::string_view segment : splitAtSlashes(std::string_view(clean).substr(1))) {
    check(segment != "." && segment != "..", "clean path with a dot segment");
  }
}

void checkMatch(std::string_view path, std::string_view pattern) {
  check(pathMatches(Exact(path).view(), Exact(pattern).view()) == referenceMatch(path, pattern),
        "pathMatches differs from the segment comparison");
  const std::optional<std::string> decoded = referenceDecode(path);
  // Compares optionals, so both sides must agree on refusal as well as on the decoded bytes.
  check(
      notesd::base::percentDecode(Exact(path).view(), notesd::base::PlusSign::kLiteral) == decoded,
      "percentDecode differs from the reference");
  check(notesd::base::hasValidEscapes(Exact(path).view()) == decoded.has_value(),
        "hasValidEscapes differs from the reference");
}

void checkRoutes(std::string_view path) {
  int matched = 0;
  for (std::string_view route : {"/get", "/new", "/replace", "/remove"}) {
    const bool match = pathMatches(Exact(path).view(), route);
    check(match == referenceMatch(path, route), "route match differs from the reference");
    matched += match ? 1 : 0;
  }
  check(matched <= 1, "a path matches two routes");
}

// Works in one pass from left to right and never rescans what it wrote, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::string unescapeHtml(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (auto [entity, c] :
         {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}}) {
      if (text.starts_with(entity)) {
        out += c;
        text.remove_prefix(std::string_view(entity).size());
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    // An '&' that gets here starts none of the five entities above.
    check(text.front() != '&', "a bare & in escaped HTML");
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

void checkHtml(std::string_view text) {
  const std::string escaped = htmlEscape(Exact(text).view());
  // '&' is missing from this set because the entities themselves contain it; unescapeHtml checks
  // it instead.
  check(escaped.find_first_of("<>\"'") == std::string::npos, "an active character left");
  check(unescapeHtml(escaped) == text, "htmlEscape does not undo");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  // Without a NUL, nul is npos and the path is the whole input.
  const std::string_view path = input.substr(0, nul);
  checkClean(path);
  checkRoutes(path);
  // Cleaning can turn a path that matches nothing into a route: "//get" has two segments, "/get"
  // one.
  checkRoutes(cleanPath(path));
  checkHtml(path);
  // Only the first NUL separates; later ones stay in the pattern.
  if (nul != std::string_view::npos) checkMatch(path, input.substr(nul + 1));
  return 0;
}
