#include "base/error_text.h"

#include <cstring>

#include "base/ascii.h"

namespace notesd::base {

std::string errorText(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer;
  // unlike strerror it is safe from any thread.
  std::string text = strerror_r(error_number, buffer, sizeof buffer);
  if (!text.empty() && isAsciiUpper(text[0]) && !(text.size() > 1 && isAsciiUpper(text[1]))) {
    text[0] = asciiLower(text[0]);
  }
  return text;
}

}  // namespace notesd::base
