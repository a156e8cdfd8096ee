// Table runner for the wire tests: each case is the exact bytes a client sends
// on a fresh connection and the exact bytes it gets back, Date masked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace notesd::testing {

struct WireCase {
  const char* name;
  std::string request;
  std::string reply;
};

// Sends each request on its own connection, half-closes, and compares all
// that comes back until the server closes.
void runWireCases(std::uint16_t port, const std::vector<WireCase>& cases);

// The raw 400 the server sends for a head it cannot read.
inline const std::string kRawBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

}  // namespace notesd::testing
