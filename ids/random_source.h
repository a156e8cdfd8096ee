// Random source: cryptographically strong bytes from the kernel (getrandom,
// or /dev/urandom where getrandom does not exist). The caller owns the buffer
// it passes in. Thread-safe: any number of threads may read at once.
//
// Missing random bytes are one of the two paths that end the process: the
// source writes one line to standard error and exits with status 2.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace notesd::ids {

// Fills every byte of `out` from the kernel's strong source, waiting until
// the kernel's random pool is ready. Never returns short: on any failure it
// writes "fatal error: failed to read random data: <reason>" to standard
// error and ends the process with status 2. If the first read of the process
// is still waiting after 60 seconds, a warning line goes to standard error
// and the read goes on waiting.
void readRandom(std::span<std::uint8_t> out);

// Reads exactly out.size() bytes from the device at `path`, the fallback for
// kernels without getrandom. Interrupted and short reads are continued.
// Fails with the system's text (base/error_text.h) for the errno value of
// the call that failed, or for EIO when the device reaches its end before
// `out` is full.
base::Status readRandomDevice(const char* path, std::span<std::uint8_t> out);

// The line written before the random-source stop, with its line end: the
// failure's reason follows the fixed prefix.
std::string randomFailureLine(std::string_view reason);

}  // namespace notesd::ids
