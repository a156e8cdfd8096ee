// Servers inside the test process: a router the test fills, a server on an
// ephemeral loopback port, serving on a background thread. A server has no
// stop, so each one, with its router, lives until the test process ends;
// after the last test the process waits until each has closed every
// connection (and fails the run if one stays open).
#pragma once

#include <functional>

#include "server/router.h"
#include "server/server.h"

namespace notesd::testing {

// Starts a server with the routes `add_routes` registers, its closing
// connections waiting as `linger` says; fails the test when it cannot listen.
server::Server& startServer(const std::function<void(server::Router&)>& add_routes,
                            server::LingerTimes linger = {});

}  // namespace notesd::testing
