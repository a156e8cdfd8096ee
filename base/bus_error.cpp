#include "base/bus_error.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace notesd::base {
namespace {

// Set once, before the handler can run; read by it.
volatile long utc_offset = 0;

void putTwo(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

void onBusError(int signal_number) {
  char line[kBusLineSize];
  timespec now{};
  // Fails only for a clock the kernel lacks; time() is as safe in a handler.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) now.tv_sec = std::time(nullptr);
  const std::size_t length = busErrorLine(now.tv_sec, utc_offset, line);
  // Its outcome cannot change what follows.
  (void)!::write(STDERR_FILENO, line, length);
  // SA_RESETHAND put the default action back: the signal, raised again,
  // ends the process once the handler returns (a fault's own signal would
  // also come again from the instruction that caused it).
  (void)::raise(signal_number);
}

}  // namespace

std::size_t busErrorLine(std::time_t now, long offset, char* out) {
  // Days since the epoch to a civil date (proleptic Gregorian), without a
  // library call: the handler may not take the zone's lock.
  const std::int64_t local = static_cast<std::int64_t>(now) + offset;
  std::int64_t days = local / 86400;
  std::int64_t seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const std::int64_t day_of_year =
      of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  const int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  char* at = out;
  putTwo(at, year / 100);
  putTwo(at + 2, year % 100);
  at[4] = '/';
  putTwo(at + 5, month);
  at[7] = '/';
  putTwo(at + 8, day);
  at[10] = ' ';
  putTwo(at + 11, static_cast<int>(seconds / 3600));
  at[13] = ':';
  putTwo(at + 14, static_cast<int>(seconds / 60 % 60));
  at[16] = ':';
  putTwo(at + 17, static_cast<int>(seconds % 60));
  at[19] = ' ';
  std::memcpy(at + 20, kBusErrorText.data(), kBusErrorText.size());
  at[20 + kBusErrorText.size()] = '\n';
  return kBusLineSize;
}

bool announceBusErrors() {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) utc_offset = local.tm_gmtoff;
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

}  // namespace notesd::base
