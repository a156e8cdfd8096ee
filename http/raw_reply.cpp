/*
 * Maps each parse error to a complete reply held as a constant, so answering a bad request formats
 * and allocates nothing.
 */
#include "http/raw_reply.h"

namespace notesd::http {
namespace {

// Written out whole: these bytes go on the wire unchanged, and the detail
// replies repeat their status text in the body.
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

// With no Content-Length in these replies, the client finds the end of the body by the close, so
// nothing may be written after it.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";

// Sent when Transfer-Encoding is repeated or is not "chunked", which is checked from HTTP/1.1 on.
// The body differs from the status text here.
constexpr std::string_view kNotImplementedTE =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Unsupported transfer encoding";

// The version is judged after the framing, so a version 2.0 head with two Host headers gets the
// plain 400 instead.
constexpr std::string_view kVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "505 HTTP Version Not Supported: unsupported protocol version";

// An HTTP/1.0 request or a CONNECT may omit Host and does not get this.
constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request: missing required Host header";

constexpr std::string_view kMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request: malformed Host header";

// Fields are checked in order, name before value, so the first bad one picks between this reply
// and the next.
constexpr std::string_view kInvalidHeaderName =
    "HTTP/1.1 400 Bad Request: invalid header name\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request: invalid header name";

constexpr std::string_view kInvalidHeaderValue =
    "HTTP/1.1 400 Bad Request: invalid header value\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request: invalid header value";

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// HeadError grows.
std::string_view rawReply(HeadError error) {
  switch (error) {
    case HeadError::kNone:
      return {};
    case HeadError::kBadRequest:
      return kBadRequest;
    case HeadError::kNotImplementedTE:
      return kNotImplementedTE;
    case HeadError::kVersion:
      return kVersion;
    case HeadError::kMissingHost:
      return kMissingHost;
    case HeadError::kMalformedHost:
      return kMalformedHost;
    case HeadError::kInvalidHeaderName:
      return kInvalidHeaderName;
    case HeadError::kInvalidHeaderValue:
      return kInvalidHeaderValue;
  }
  return kBadRequest;  // not reached: every enumerator is handled above
}

// Kept apart from the switch because an oversized head is found by the scan for its end, before
// any parsing yields a HeadError.
std::string_view rawReply431() { return k431; }

}  // namespace notesd::http
