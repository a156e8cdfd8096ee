// The texts a framed reply is made of: the status line, canonical header
// names, the Date value, the detected content type, the pieces of the
// chunked coding and HTML escaping for the body of a redirect. Pure functions over bytes (the Date
// reads the clock), each appending to or returning a string the caller owns. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace notesd::http {

// "Content-Type" for "content-type": the first letter and every letter after
// a "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

// Appends "HTTP/1.1 404 Not Found\r\n" (HTTP/1.0 unless `http11`). A status
// without a reason phrase of ours keeps the space after its code.
void appendStatusLine(std::string& out, bool http11, int status);

// The type the body's first bytes suggest: "text/plain; charset=utf-8"
// unless they hold a byte that plain text never does.
std::string_view detectContentType(std::string_view body);

// Appends the current time as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
// The text is made once a second per thread.
void appendHttpDate(std::string& out);

// Appends `value` in decimal.
void appendDecimal(std::string& out, std::uint64_t value);

// Appends the line that opens a chunk of `size` bytes: the size in
// lower-case hex, CRLF.
void appendChunkHead(std::string& out, std::uint64_t size);
// Appends one chunk: its head, the data, CRLF. Empty data appends nothing
// (the last chunk is separate).
void appendChunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// `text` with & < > " ' written as "&amp;" "&lt;" "&gt;" "&#34;" "&#39;", as
// a target is written into the HTML of a redirect's body.
std::string htmlEscape(std::string_view text);

}  // namespace notesd::http
