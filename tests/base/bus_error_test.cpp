// The SIGBUS line: the fatal stop's form, made without the zone's lock; and
// the exit by the signal once it is written.
#include "base/bus_error.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/logger.h"

namespace notesd::base {
namespace {

TEST(BusErrorLine, IsTheLoggersLineForTheSameTime) {
  const struct {
    const char* name;
    std::time_t now;
    long offset;
  } cases[] = {
      {"epoch", 0, 0},
      {"leap day", 951782400 + 3723, 0},  // 2000-02-29 01:02:03 UTC
      {"east of UTC across midnight", 1700000000, 14 * 3600},
      {"west of UTC across a year", 1704067200 + 30, -5 * 3600},  // 2024-01-01
      {"far ahead", 4102444799, 3600},                            // 2099-12-31 23:59:59 UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::time_t shifted = c.now + c.offset;
    std::tm civil{};
    ASSERT_NE(gmtime_r(&shifted, &civil), nullptr);
    char line[kBusLineSize];
    const std::size_t length = busErrorLine(c.now, c.offset, line);
    EXPECT_EQ(std::string(line, length), formatLogLine(civil, kBusErrorText));
  }
}

// The process ends by SIGBUS, as without the handler, after the line.
TEST(BusErrorDeathTest, WritesTheLineThenEndsByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!announceBusErrors()) _exit(3);
        // A page of a file past its end: reading it is a bus error.
        char path[] = "/tmp/bus-error-XXXXXX";
        const int fd = mkstemp(path);
        unlink(path);
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (page == MAP_FAILED) _exit(4);
        std::printf("%d", *static_cast<volatile char*>(page));
        _exit(5);
      },
      testing::KilledBySignal(SIGBUS), "unreadable database page \\(SIGBUS\\): the file was cut");
}

}  // namespace
}  // namespace notesd::base
