// The line a mapped page that cannot be read leaves behind. The store reads
// the database file through a memory mapping; when a page of it cannot be
// read (the file cut short by another process, a failing disk) the system
// sends SIGBUS, whose default action ends the process without a word. The
// handler installed here writes one fixed line to standard error, in the
// fatal stop's form, then ends the process by the same signal, so the exit
// an operator or the unit sees is unchanged.
//
// Thread-safe: the handler uses only calls that are safe in a signal
// handler (clock_gettime, write, raise).
#pragma once

#include <ctime>
#include <string_view>

namespace notesd::base {

inline constexpr std::string_view kBusErrorText =
    "unreadable database page (SIGBUS): the file was cut or its disk failed";

// Installs the handler; the local time's offset from UTC is taken now, as
// a handler may not read the zone files (so a change of daylight saving
// time since shows in the line's time). False when the system refused it.
bool announceBusErrors();

// The line the handler writes at `now` (seconds since the epoch) with
// `offset` seconds east of UTC: the fatal stop's format. Written into
// `out`, which must hold kBusLineSize bytes; returns the length.
inline constexpr std::size_t kBusLineSize = 20 + kBusErrorText.size() + 1;
std::size_t busErrorLine(std::time_t now, long offset, char* out);

}  // namespace notesd::base
