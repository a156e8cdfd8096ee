#include "http/chunked.h"

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "base/trim.h"

namespace notesd::http {
namespace {

// A size line or a trailer must fit in one read buffer.
constexpr std::size_t kMaxSizeLineBytes = 4096;
constexpr std::size_t kMaxTrailerBytes = 4096;
// 16 hex digits already hold any 64-bit size.
constexpr std::size_t kMaxSizeDigits = 16;
// Each chunk may spend 16 framing bytes plus twice its data size; a sender
// that goes beyond that (one-byte chunks with long extensions) may do so by
// at most this much in all, or it is reading us for nothing.
constexpr std::uint64_t kMaxExcess = 16384;

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view& in, std::string& out,
                                            std::size_t max_out) {
  std::size_t produced = 0;
  while (!in.empty() && state_ != State::kDone && state_ != State::kError) {
    if (state_ == State::kData) {
      if (produced == max_out) break;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining_, std::min(in.size(), max_out - produced)));
      out.append(in.data(), n);
      in.remove_prefix(n);
      produced += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::kDataCr;
      continue;
    }
    const char c = in.front();
    in.remove_prefix(1);
    if (!step(c)) state_ = State::kError;
  }
  if (state_ == State::kDone) return Status::kDone;
  if (state_ == State::kError) return Status::kError;
  return Status::kNeedMore;
}

bool ChunkedDecoder::step(char c) {
  switch (state_) {
    case State::kSize:
    case State::kSizeSpace:
    case State::kSizeExtension:
    case State::kSizeLf:
      if (++line_bytes_ > kMaxSizeLineBytes) return false;
      break;
    case State::kTrailerLineStart:
    case State::kTrailerLine:
    case State::kTrailerEndLf:
      if (++trailer_bytes_ > kMaxTrailerBytes) return false;
      break;
    default:
      break;
  }

  switch (state_) {
    case State::kSize:
      if (const int digit = base::hexDigitValue(c); digit >= 0) {
        if (++size_digits_ > kMaxSizeDigits) return false;
        size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
        return true;
      }
      if (size_digits_ == 0) return false;
      [[fallthrough]];
    case State::kSizeSpace:
      if (base::isSpaceOrTab(c)) {
        state_ = State::kSizeSpace;
      } else if (c == ';') {
        state_ = State::kSizeExtension;
      } else if (c == '\r') {
        state_ = State::kSizeLf;
      } else if (c == '\n') {
        return endSizeLine();
      } else {
        return false;
      }
      return true;
    case State::kSizeExtension:
      return c != '\n' || endSizeLine();
    case State::kSizeLf:
      return c == '\n' && endSizeLine();

    case State::kDataCr:
      state_ = State::kDataLf;
      return c == '\r';
    case State::kDataLf:
      state_ = State::kSize;
      return c == '\n';

    case State::kTrailerLineStart:
      if (c == '\r') {
        state_ = State::kTrailerEndLf;
      } else if (c == '\n') {
        state_ = State::kDone;
      } else {
        trailer_colon_ = c == ':';
        state_ = State::kTrailerLine;
      }
      return true;
    case State::kTrailerLine:
      if (c == ':') trailer_colon_ = true;
      if (c != '\n') return true;
      state_ = State::kTrailerLineStart;
      return trailer_colon_;  // trailer fields are dropped, but must look like fields
    case State::kTrailerEndLf:
      state_ = State::kDone;
      return c == '\n';

    case State::kData:
    case State::kDone:
    case State::kError:
      break;
  }
  return false;  // not reached: feed handles these states itself
}

// A complete size line: charge its framing, then go to the data or, after
// the last chunk, to the trailer.
bool ChunkedDecoder::endSizeLine() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t spent = excess_ + line_bytes_ + 2;  // + CRLF after the data
  const std::uint64_t allowance = size_ > (kMax - 16) / 2 ? kMax : 16 + 2 * size_;
  excess_ = spent > allowance ? spent - allowance : 0;
  if (excess_ > kMaxExcess) return false;

  remaining_ = size_;
  state_ = size_ == 0 ? State::kTrailerLineStart : State::kData;
  size_ = 0;
  size_digits_ = 0;
  line_bytes_ = 0;
  return true;
}

}  // namespace notesd::http
