// The sample server: one in-process server per test process with the routes
// the wire tests share, and the calls that send to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"
#include "tests/support/wire_cases.h"

namespace notesd::testing {

// The server, started at the first call, with these routes:
//   /hello   "hello"
//   /big     as many "x" as the parameter "n" says
//   /form    "a=" and the parameter "a"
//   /binary  the bytes 01 02
//   /p       every parameter as "name=value" lines in name order, then
//            "incomplete" when gathering reported a failure; "none" when
//            there is nothing to list
//   /late    writes "late", then sets status 400 (too late to count)
//   /fault   throws std::runtime_error("boom")
server::Server& sampleServer();

// The exact reply to a request for /hello with the Date masked: `version`
// "1.1" or "1.0", and the Connection header the server adds ("" for none).
std::string helloReply(std::string_view version, std::string_view connection = "");

namespace sample {

std::uint16_t port();

// Sends the bytes on a fresh connection, half-closes, and returns all that
// comes back, Date masked.
std::string send(std::string_view request);

// runWireCases against the sample server.
void runCases(const std::vector<WireCase>& cases);

}  // namespace sample
}  // namespace notesd::testing
