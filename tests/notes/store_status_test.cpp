// Which store failures are the memory faults of one request rather than
// failures of the database.
#include "notes/store_status.h"

#include <gtest/gtest.h>

namespace notesd::notes {
namespace {

TEST(StoreStatus, OutOfMemoryIsToldBySqlitesOwnText) {
  struct Case {
    const char* text;
    bool out_of_memory;
  };
  const Case cases[] = {
      {"out of memory (7)", true},
      {"out of memory: while reading (7)", true},
      {"constraint failed: out of memory (1811)", false},  // a trigger's own message
      {"SQL logic error: no such table: notes (1)", false},
      {"database file db/notes.db was removed or replaced", false},
      {"out of", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isOutOfMemory(c.text), c.out_of_memory);
  }
}

}  // namespace
}  // namespace notesd::notes
