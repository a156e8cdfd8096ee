// Texts the note store builds from values: a REAL column read as text, a
// column name quoted for a scan error, and the error texts of the store.
// Pure functions: bytes in, a new string out (owned by the caller); safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace notesd::notes {

// The shortest decimal digits that read back as the same double, written
// plainly when the decimal exponent lies in -4..5 ("1.5", "0.0001",
// "123456") and as d[.ddd]e±XX otherwise ("1e+06", "1.234567e+06",
// "1e-05"). Infinities give "+Inf" and "-Inf", NaN gives "NaN".
std::string realText(double value);

// The bytes between double quotes, with a backslash before '"' and '\',
// \a \b \f \n \r \t \v for those controls, and \xNN (lower-case hex) for the
// other control bytes, for 0x7F and for each byte at which no well-formed
// UTF-8 sequence begins. Well-formed sequences are copied unchanged.
std::string quotedName(std::string_view name);

// The text of an SQLite failure: "generic (code)" when the connection's
// message equals the code's generic text, else "generic: message (code)";
// " (SQLITE_BUSY)" follows when code is exactly 5 (plain busy, not its
// extended variants).
std::string sqliteErrorText(std::string_view generic, std::string_view message, int code);

// The failure of a listing that meets NULL in a column (index from 0).
std::string nullScanErrorText(int column_index, std::string_view column_name);

// The failure of a listing whose rows have other than three columns.
std::string columnCountErrorText(int column_count);

}  // namespace notesd::notes
