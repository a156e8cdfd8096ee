/*
 * Builds the text pieces of an HTTP reply by appending bytes to a string the caller owns, or by
 * returning a string or a view of a literal. Status codes, decimal values and chunk sizes share
 * one number formatter, and a chunk is its head line, the data and a closing CRLF. The only state
 * kept between calls is the date text, held per thread, so no locking is needed.
 */
#include "http/reply_texts.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"

namespace notesd::http {
namespace {

// The buffer holds the longest value in the bases used here, 20 digits in decimal and 16 in hex,
// so the conversion result goes unchecked. Base 2 could need 64.
void appendNumber(std::string& out, std::uint64_t value, int base) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, result.ptr);
}

// The reason phrases of the statuses the server sends.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 417:
      return "Expectation Failed";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// Thursday, 1 January 1970, 00:00:00.
std::tm epochDate() {
  // The zeroed fields already mean January and midnight; years count from 1900, and the weekday
  // must be set by hand because it indexes the day names.
  std::tm epoch{};
  epoch.tm_mday = 1;
  epoch.tm_year = 70;
  epoch.tm_wday = 4;
  return epoch;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::asciiUpper(c) : base::asciiLower(c);
    // Only the character right after a "-" is raised, so "x-1ab" becomes "X-1ab".
    upper = c == '-';
  }
  return out;
}

void appendStatusLine(std::string& out, bool http11, int status) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(status), 10);
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
}

std::string_view detectContentType(std::string_view body) {
  std::string_view examined = body.substr(0, std::min<std::size_t>(body.size(), 512));
  for (char c : examined) {
    unsigned char b = static_cast<unsigned char>(c);
    // Tab, LF, FF, CR and ESC pass as text, and so do bytes from 0x7F up, so UTF-8 is not taken
    // for binary. An empty body is text too.
    bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void appendHttpDate(std::string& out) {
  // Formatting is cheap, but every reply asks: keep the text of the last second.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[64];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    // Fails only for a time whose year does not fit an int: the epoch's date
    // then stands in, so the field keeps its form.
    if (gmtime_r(&now, &utc) == nullptr) utc = epochDate();
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    cached_second = now;
  }
  // With a four-digit year the text is always 29 bytes, as in "Thu, 01 Jan 1970 00:00:00 GMT".
  out.append(cached, 29);
}

void appendDecimal(std::string& out, std::uint64_t value) { appendNumber(out, value, 10); }

void appendChunkHead(std::string& out, std::uint64_t size) {
  appendNumber(out, size, 16);
  out.append("\r\n");
}

void appendChunk(std::string& out, std::string_view data) {
  // A chunk of size 0 would read as the end of the body, cutting off whatever follows.
  if (data.empty()) return;
  appendChunkHead(out, data.size());
  out.append(data).append("\r\n");
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again; input
  // "&lt;" does become "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace notesd::http
