// The log line around a message: the local date and time, then the message,
// ending in exactly one line feed.
#include "base/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace notesd::base {
namespace {

// std::tm counts years from 1900 and months from 0, so localTime(2025, 1, 2, ...) stores tm_year
// 125 and tm_mon 0, and the year 987 becomes -913. The fields are set directly, without mktime, so
// no time zone changes them. The weekday, day of the year and daylight saving flag stay zero.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, DateTimeThenTheMessageOnOneLine) {
  struct Case {
    const char* name;
    std::tm local;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"fields padded to two digits", localTime(2025, 1, 2, 3, 4, 5), "x",
       "2025/01/02 03:04:05 x\n"},
      {"last second of a year", localTime(1999, 12, 31, 23, 59, 59), "late",
       "1999/12/31 23:59:59 late\n"},
      {"midnight", localTime(2024, 2, 29, 0, 0, 0), "leap day", "2024/02/29 00:00:00 leap day\n"},
      {"year below 1000 keeps four digits", localTime(987, 6, 5, 4, 3, 2), "old",
       "0987/06/05 04:03:02 old\n"},
      {"a message with its own line end gets no second", localTime(2025, 8, 15, 12, 0, 0), "done\n",
       "2025/08/15 12:00:00 done\n"},
      {"inner line ends stay, one is added", localTime(2025, 8, 15, 12, 0, 0), "a\nb",
       "2025/08/15 12:00:00 a\nb\n"},
      {"empty message", localTime(2025, 8, 15, 12, 0, 0), "", "2025/08/15 12:00:00 \n"},
      {"only a line end", localTime(2025, 8, 15, 12, 0, 0), "\n", "2025/08/15 12:00:00 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole line also fails on a missing or doubled line feed, not just on a wrong
    // date field.
    EXPECT_EQ(formatLogLine(c.local, c.message), c.line);
  }
}

}  // namespace
}  // namespace notesd::base
