// The variables a service manager sets when it hands over a listener.
#include "server/inherited_listener.h"

#include <gtest/gtest.h>

namespace notesd::server {
namespace {

// Runs handedDescriptors over a table of LISTEN_PID and LISTEN_FDS values, null standing for a
// variable that is not set. The count matters only once the pid matches: "1" with "x" gives 0 and
// no error, while "4321" with "1x" fails. An empty pid is an error, unlike an unset one.
TEST(HandedDescriptors, ReadsTheCountMeantForThisProcess) {
  // Passed in as the process's own id, so the result does not depend on the real one.
  constexpr pid_t kSelf = 4321;
  struct Case {
    const char* name;
    const char* pid;
    const char* fds;
    int descriptors;
    const char* failure;  // null when none
  } cases[] = {
      {"nothing set", nullptr, nullptr, 0, nullptr},
      {"count without pid", nullptr, "1", 0, nullptr},
      {"pid without count", "4321", nullptr, 0, nullptr},
      {"one for this process", "4321", "1", 1, nullptr},
      {"meant for another process", "4320", "1", 0, nullptr},
      {"another process, bad count", "1", "x", 0, nullptr},  // not ours to judge
      {"none handed over", "4321", "0", 0, nullptr},
      {"two", "4321", "2", 0,
       "listen tcp :3000: 2 descriptors handed over; the service takes one listening socket"},
      {"count not a number", "4321", "1x", 0,
       "listen tcp :3000: LISTEN_FDS is not a count: \"1x\""},
      {"negative count", "4321", "-1", 0, "listen tcp :3000: LISTEN_FDS is not a count: \"-1\""},
      {"empty pid", "", "1", 0, "listen tcp :3000: LISTEN_PID is not a process id: \"\""},
      {"pid with a sign", "+4321", "1", 0,
       "listen tcp :3000: LISTEN_PID is not a process id: \"+4321\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<int> handed = handedDescriptors(c.pid, c.fds, kSelf);
    EXPECT_EQ(handed.ok() ? handed.value() : 0, c.descriptors);
    // Success is written "(none)" on both sides, so an unexpected failure prints its message.
    EXPECT_EQ(handed.ok() ? "(none)" : handed.message(),
              c.failure != nullptr ? c.failure : "(none)");
  }
}

}  // namespace
}  // namespace notesd::server
