// Request paths: the clean form a path is redirected to and the segment-wise
// match of a path against a route pattern (escapes decoded by
// base/percent.h). Pure functions; results are owned by the caller. Safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace notesd::http {

// The clean form of `path` as sent (escapes are not decoded): "/" for the
// empty path, a leading "/" added, runs of "/" collapsed, "." segments
// removed, each ".." removed with the segment before it (at the root it is
// just removed). A trailing "/" of `path` is kept, so "/get/" stays as it is;
// the root is a single "/". Never fails.
std::string cleanPath(std::string_view path);

// True when `path` and `pattern`, both split at "/", have the same number of
// segments and each segment of `path`, percent-decoded (compared as sent when
// its escapes are invalid), equals the pattern's. "/%67et" matches "/get";
// "/get/", "/Get" and "/" do not. A path not starting with "/" never matches.
bool pathMatches(std::string_view path, std::string_view pattern);

}  // namespace notesd::http
