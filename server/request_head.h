// HTTP/1.x request heads: finding where a head ends in the bytes read so far,
// parsing a complete head into its request line and header fields, and
// judging it in a fixed order so that exactly one error (the first failing
// check) decides the raw reply (server/raw_reply.h). Pure functions with no
// I/O; a parsed head owns copies of its texts. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notesd::server {

// Request line plus header lines may take 1 MiB and 4 KiB of slack before the
// client gets the 431 reply.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;

enum class HeadScan { kComplete, kNeedMore, kTooLarge };

struct HeadEnd {
  HeadScan scan;
  // kComplete: bytes through the empty line that ends the head.
  // kNeedMore: bytes already scanned; pass it as `from` on the next call.
  // kTooLarge: 0.
  std::size_t length;
};

// Finds the end of the head, the first empty line, in the bytes buffered so
// far. Lines end in LF, optionally preceded by CR. An empty request line is
// reported as a complete head of that one line, so that parseHead rejects it.
// kTooLarge when no end lies within the first `limit` bytes and at least
// `limit` bytes are buffered; a head of exactly `limit` bytes is complete.
//
// Incremental use: after kNeedMore, read more bytes behind the same ones and
// call again with `from` set to the returned length; scanning resumes there,
// so waiting for a head costs time linear in its size. `from` must not exceed
// the length of a previous scan of the same bytes (0 is always right).
HeadEnd findHeadEnd(std::string_view buffered, std::size_t limit = kHeadLimit,
                    std::size_t from = 0);

// ASCII letters compared without regard to case, all other bytes exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the comma-separated list holds `token` (items trimmed of SP/HT,
// compared without regard to ASCII case), as in Connection and Expect.
bool listHasToken(std::string_view list, std::string_view token);

struct HeaderField {
  std::string name;   // as sent
  std::string value;  // leading and trailing SP/HT removed
};

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string method, target;  // as sent
  int major = 1, minor = 1;
  // The path as sent, still escaped: "" for a CONNECT authority target (and
  // for an absolute target without a path), "*" for the target *.
  std::string path;
  std::string raw_query;             // text after the first "?" (empty when none)
  std::vector<HeaderField> headers;  // in order of appearance
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;  // when framing == kLength (0 is kNone)
  // "PRI * HTTP/2.0" with no header lines at all: the opening of the HTTP/2
  // connection preface, which needs no Host.
  bool pri_preface = false;

  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }

  // First value of a header, name compared case-insensitively; nullopt when
  // absent. The view points into this head.
  std::optional<std::string_view> header(std::string_view name) const;

  // True when any value of the named header, split on ",", trimmed, equals
  // `token` (ASCII case-insensitive). Used for Connection and Expect.
  bool hasToken(std::string_view name, std::string_view token) const;
};

enum class HeadError {
  kNone,
  kBadRequest,        // 400 plain: request line, method, version text,
                      // target, header syntax, several Host, framing
  kNotImplementedTE,  // 501: Transfer-Encoding other than one "chunked"
  kVersion,           // 505: neither 1.x nor the PRI preface
  kMissingHost,       // 400: HTTP/1.1 without Host
  kMalformedHost,     // 400: a byte in Host that no host may hold
  kInvalidHeaderName,
  kInvalidHeaderValue,
};

struct ParsedHead {
  HeadError error;
  RequestHead head;  // fully filled only when error == kNone
};

// Parses a complete head: the bytes findHeadEnd reported, empty line
// included. Checks run in a fixed order: request line, method, version text,
// target, header syntax, several Host, body framing, version support, Host
// presence and value, then each header's name and value in order. Bytes that
// do not end in an empty line are kBadRequest.
ParsedHead parseHead(std::string_view head);

}  // namespace notesd::server
