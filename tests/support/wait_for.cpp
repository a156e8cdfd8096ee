#include "tests/support/wait_for.h"

#include <thread>

namespace notesd::testing {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds ceiling) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The conditions are counters that other threads change; a short pause
    // between looks keeps the check from taking a core from them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace notesd::testing
