/*
 * Replays each case on its own connection and compares the masked reply; a mismatch does not stop
 * the later cases.
 */
#include "tests/support/wire_cases.h"

#include <gtest/gtest.h>

#include "tests/support/http_client.h"

namespace notesd::testing {

void runWireCases(std::uint16_t port, const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskDate(testing::exchange(port, c.request)), c.reply);
  }
}

}  // namespace notesd::testing
