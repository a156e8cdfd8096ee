#include "base/logger.h"

#include <unistd.h>

#include "base/mutex.h"
#include "base/write_all.h"

namespace notesd::base {
namespace {

// Guards standard error, so that each log line is written whole.
Mutex& logMutex() {
  static auto* mutex = new Mutex;  // never destroyed: threads log until exit
  return *mutex;
}

void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

std::tm localNow() {
  // tzset reads TZ once; localtime_r alone is not required to.
  static const bool zone_loaded = (tzset(), true);
  (void)zone_loaded;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fails only for a time whose year does not fit an int; the line then
  // carries the zero date rather than none.
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  return local;
}

}  // namespace

std::string formatLogLine(const std::tm& local, std::string_view message) {
  std::string line;
  line.reserve(20 + message.size() + 1);
  int year = local.tm_year + 1900;
  appendTwoDigits(line, year / 100);
  appendTwoDigits(line, year % 100);
  line.push_back('/');
  appendTwoDigits(line, local.tm_mon + 1);
  line.push_back('/');
  appendTwoDigits(line, local.tm_mday);
  line.push_back(' ');
  appendTwoDigits(line, local.tm_hour);
  line.push_back(':');
  appendTwoDigits(line, local.tm_min);
  line.push_back(':');
  appendTwoDigits(line, local.tm_sec);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(localNow(), message);
  MutexLock lock(logMutex());
  writeAll(STDERR_FILENO, line);
}

void fatalStop(std::string_view message) {
  std::string line = formatLogLine(localNow(), message);
  // The lock is kept until exit, so no other line follows the fatal one.
  logMutex().lock();
  writeAll(STDERR_FILENO, line);
  _exit(1);
}

}  // namespace notesd::base
