// The system's text for an errno value, as this service prints it in log
// lines and in the fatal lines of both stops. Thread-safe.
#pragma once

#include <string>

namespace notesd::base {

// The C library's message for `error_number` with its first letter in lower
// case ("address already in use"), unless the message opens with an
// abbreviation, whose capitals are kept ("RFS specific error"). An unknown
// value gives "unknown error N". Never fails.
std::string errorText(int error_number);

}  // namespace notesd::base
