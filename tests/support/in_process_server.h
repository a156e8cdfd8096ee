// Servers inside the test process: a router the test fills, a server on an
// ephemeral loopback port, serving on a background thread. A server has no
// stop, so each one, with its router, lives until the test process ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/router.h"
#include "server/server.h"

namespace notesd::testing {

// Starts a server with the routes `add_routes` registers; fails the test when
// it cannot listen.
server::Server& startServer(const std::function<void(server::Router&)>& add_routes);

// One server per process with the sample routes the wire tests share:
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

}  // namespace notesd::testing
