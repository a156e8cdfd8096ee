// ChunkedDecoder: an incremental decoder of the chunked transfer coding of a
// request body. The caller feeds bytes as they arrive and gets the body bytes
// back, appended to a string it owns; the decoder keeps only a few counters,
// never a copy of the input. One decoder per body; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace notesd::server {

class ChunkedDecoder {
 public:
  enum class Status { kNeedMore, kDone, kError };

  // Consumes bytes from the front of `in` (advancing it) and appends the
  // decoded body bytes to `out`, at most `max_out` of them in this call.
  //   kDone: the body ended with its trailer; `in` starts right after it
  //          (those bytes belong to the next request). Later calls consume
  //          nothing and return kDone again.
  //   kNeedMore: the body goes on; either `in` is used up, or `max_out`
  //          bytes were produced and the rest of `in` waits for the next call.
  //   kError: the coding is malformed or abusive; the connection cannot be
  //          read any further. Later calls return kError again.
  // Never reads past the end of `in`; any split of the input works.
  Status feed(std::string_view& in, std::string& out, std::size_t max_out);

  bool done() const { return state_ == State::kDone; }
  // The next byte of the body is a data byte (not framing).
  bool wantsData() const { return state_ == State::kData; }

 private:
  enum class State {
    kSize,           // hex digits of a chunk-size line
    kSizeSpace,      // SP/HT after the digits
    kSizeExtension,  // after ";": ignored up to the LF
    kSizeLf,         // CR seen, LF must follow
    kData,           // `remaining_` data bytes to go
    kDataCr,         // CRLF after the data
    kDataLf,
    kTrailerLineStart,
    kTrailerLine,   // inside a trailer field
    kTrailerEndLf,  // CR at the start of a line: the closing empty line
    kDone,
    kError,
  };

  // Steps over one framing byte; false when the byte makes the coding bad.
  bool step(char c);
  // Charges a finished size line and moves to its data or to the trailer;
  // false when the framing overhead grew too large.
  bool endSizeLine();

  State state_ = State::kSize;
  std::uint64_t size_ = 0;         // value of the size line being read
  std::size_t size_digits_ = 0;    // hex digits in it
  std::size_t line_bytes_ = 0;     // bytes of the size line, line end included
  std::uint64_t remaining_ = 0;    // data bytes left in the current chunk
  std::uint64_t excess_ = 0;       // framing bytes beyond the allowance
  std::size_t trailer_bytes_ = 0;  // bytes of the trailer so far
  bool trailer_colon_ = false;     // the current trailer line holds a ":"
};

}  // namespace notesd::server
