// Writing a whole text to a descriptor: the console lines, the log lines and
// the lines of both stops. Safe from any thread; lines from several threads
// stay whole only if the caller serializes them (the logger holds a lock).
#pragma once

#include <string_view>

namespace notesd::base {

// Writes all of `text` to `fd`, continuing after short writes and EINTR. Any
// other failure ends the attempt quietly: these are the lines that would
// report it. A closed pipe or socket still raises SIGPIPE.
void writeAll(int fd, std::string_view text);

}  // namespace notesd::base
