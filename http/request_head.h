// HTTP/1.x request heads: finding where a head ends in the bytes read so far,
// parsing a complete head into its request line and header fields, and
// judging it in a fixed order so that exactly one error (the first failing
// check) decides the raw reply (http/raw_reply.h). Pure functions with no
// I/O and no allocation: a parsed head is views into the bytes it was parsed
// from, which must outlive it, and its header lines are walked again where
// a value is asked for rather than stored one by one (a head of a megabyte of
// tiny lines then costs its own bytes, not many times them). Safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace notesd::http {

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

struct HeaderField {
  std::string_view name;   // as sent
  std::string_view value;  // leading and trailing SP/HT removed
};

// The header lines of a parsed head, in order of appearance, as a range:
// `for (const HeaderField& field : head.fields())`.
class HeaderFields {
 public:
  class Iterator {
   public:
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) { advance(); }
    const HeaderField& operator*() const { return field_; }
    const HeaderField* operator->() const { return &field_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(const Iterator& other) const { return done_ == other.done_; }

   private:
    void advance();
    std::string_view rest_;
    HeaderField field_;
    bool done_ = true;
  };

  // `lines`: the header lines, each "name:value" and ending in LF.
  explicit HeaderFields(std::string_view lines) : lines_(lines) {}
  Iterator begin() const { return Iterator(lines_); }
  Iterator end() const { return Iterator(); }

 private:
  std::string_view lines_;
};

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string_view method, target;  // as sent
  int major = 1, minor = 1;
  // The path as sent, still escaped: "" for a CONNECT authority target (and
  // for an absolute target without a path), "*" for the target *.
  std::string_view path;
  std::string_view raw_query;  // text after the first "?" (empty when none)
  // The header lines as sent, each ending in LF, without the empty line.
  std::string_view header_lines;
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;  // when framing == kLength (0 is kNone)
  // "PRI * HTTP/2.0" with no header lines at all: the opening of the HTTP/2
  // connection preface, which needs no Host.
  bool pri_preface = false;

  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }

  HeaderFields fields() const { return HeaderFields(header_lines); }

  // First value of a header, name compared case-insensitively; nullopt when
  // absent. The view points into the parsed bytes.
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
// do not end in an empty line are kBadRequest, and so is a header line that
// begins with SP or HT (an obsolete line folding: joining it to the line
// before could make us read another body than a front end did).
ParsedHead parseHead(std::string_view head);

}  // namespace notesd::http
