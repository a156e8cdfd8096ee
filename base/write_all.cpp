/*
 * Sends the text by cutting off its front what each write took.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace notesd::base {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Nothing was written, so the same bytes go again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace notesd::base
