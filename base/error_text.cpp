#include "base/error_text.h"

#include <cstring>

namespace notesd::base {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string errorText(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer;
  // unlike strerror it is safe from any thread.
  std::string text = strerror_r(error_number, buffer, sizeof buffer);
  if (!text.empty() && isUpper(text[0]) && !(text.size() > 1 && isUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace notesd::base
