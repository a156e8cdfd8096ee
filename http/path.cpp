#include "http/path.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "base/percent.h"

namespace notesd::http {
namespace {

// Takes the text up to the next "/" off the front of `rest`, and the "/" too.
// `more` tells whether a "/" was found, that is whether a segment follows.
std::string_view takeSegment(std::string_view& rest, bool& more) {
  std::size_t slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  more = slash != std::string_view::npos;
  // Without a "/" the whole rest is taken; slash + 1 would wrap to 0 and leave it in place.
  rest.remove_prefix(more ? slash + 1 : rest.size());
  return segment;
}

bool segmentMatches(std::string_view segment, std::string_view wanted) {
  // Decoding comes after the split, so "%2F" becomes a "/" inside one segment and cannot add a
  // boundary.
  if (segment.find('%') == std::string_view::npos) return segment == wanted;
  const std::optional<std::string> decoded = base::percentDecode(segment, base::PlusSign::kLiteral);
  return decoded ? *decoded == wanted : segment == wanted;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Noted first, because the loop below consumes `path`.
  bool trailing_slash = path.back() == '/';
  // `out` is "/" or "/seg/.../seg", without a trailing "/" until the end.
  std::string out = "/";
  out.reserve(path.size() + 1);
  bool more = true;
  while (more) {
    std::string_view segment = takeSegment(path, more);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Cuts "/a/b" at its last "/" to "/a"; for "/a" that position is 0, and the minimum of 1
      // keeps the root.
      if (out.size() > 1) out.resize(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (trailing_slash && out.size() > 1) out.push_back('/');
  return out;
}

bool pathMatches(std::string_view path, std::string_view pattern) {
  if (path.empty() || pattern.empty() || path[0] != '/' || pattern[0] != '/') return false;
  path.remove_prefix(1);
  pattern.remove_prefix(1);
  while (true) {
    bool path_more = false;
    bool pattern_more = false;
    std::string_view segment = takeSegment(path, path_more);
    std::string_view wanted = takeSegment(pattern, pattern_more);
    if (!segmentMatches(segment, wanted)) return false;
    if (path_more != pattern_more) return false;
    if (!path_more) return true;
  }
}

}  // namespace notesd::http
