// The process-wide line logger and the fatal stop.
//
// Every line is "YYYY/MM/DD HH:MM:SS message\n" in local time (TZ, else
// /etc/localtime, else UTC), written to standard error in one write under one
// lock, so lines from different threads never interleave. Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace notesd::base {

// The line for `message` at local time `local`; a line feed is added unless
// the message already ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Writes one log line for `message` at the current local time.
void logLine(std::string_view message);

// Logs `message` and ends the process at once with exit status 1: no clean-up,
// no reply to requests in flight.
[[noreturn]] void fatalStop(std::string_view message);

}  // namespace notesd::base
