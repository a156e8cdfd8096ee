// Port 3000 for tests that run the real binary: the calling process moves
// into a network namespace of its own (with loopback up), so the service it
// starts can never meet one somebody else runs. Without the privilege for
// that, the port is checked instead and the test stops before talking to
// another process. Not thread-safe: call it before the test starts threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace notesd::testing {

// Enters a fresh network namespace when the process may, else checks that
// nothing holds `port`. nullopt when the port is this process's to use;
// otherwise the text that tells the developer what to do.
[[nodiscard]] std::optional<std::string> ownPort(std::uint16_t port);

// True once ownPort has moved the process into a namespace of its own.
bool inOwnNetwork();

}  // namespace notesd::testing
