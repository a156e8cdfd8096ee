// Waiting for a condition another thread brings about, such as the server's
// workers going back to the pool: the wait ends as soon as it holds, and the
// ceiling only bounds a test that is about to fail.
#pragma once

#include <chrono>
#include <functional>

namespace notesd::testing {

// True as soon as `condition` holds; false when it still does not after
// `ceiling`.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds ceiling = std::chrono::seconds(30));

}  // namespace notesd::testing
