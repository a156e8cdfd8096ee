/*
 * Reads a request body in a loop that checks the state and the limit, refills the connection's
 * buffer when it is empty, and passes the bytes to a length count or to the chunked decoder.
 * State, counts and decoder persist between calls, so a call after kNeedMore resumes where the
 * last one stopped. `limit` is therefore a total for the body, not an allowance per call.
 */
#include "server/body_reader.h"

#include <algorithm>
#include <string_view>

namespace notesd::server {
namespace {

// Dropped body bytes are decoded through a small scratch string at a time.
constexpr std::size_t kDiscardStep = 64 * 1024;

}  // namespace

BodyReader::BodyReader(ConnIo& io, BodyFraming framing, std::uint64_t content_length)
    : io_(io), framing_(framing), remaining_(framing == BodyFraming::kLength ? content_length : 0) {
  if (framing_ == BodyFraming::kNone) state_ = State::kEnd;
}

// A length-framed body that failed still reports the bytes it lacked.
std::int64_t BodyReader::knownRemaining() const {
  if (state_ == State::kEnd) return 0;
  return framing_ == BodyFraming::kLength ? static_cast<std::int64_t>(remaining_) : -1;
}

BodyOutcome BodyReader::readUpTo(std::string* out, std::uint64_t limit) {
  std::string scratch;
  for (;;) {
    if (state_ == State::kEnd) return BodyOutcome::kWhole;
    if (state_ == State::kFailed) return BodyOutcome::kFailed;
    // At the limit, only the framing after a chunk's data may still be
    // read: it tells whether the body ends there.
    if (read_ >= limit && (framing_ == BodyFraming::kLength || chunked_.wantsData())) {
      return BodyOutcome::kOverLimit;
    }
    if (io_.buffered().empty()) {
      const FillResult filled = io_.fill();
      if (filled == FillResult::kWouldBlock) return BodyOutcome::kNeedMore;
      if (filled == FillResult::kClosed || filled == FillResult::kFailed) {
        // The stream stopped before the body did. The state is recorded, and the top of the loop
        // returns it now and on later calls.
        state_ = State::kFailed;
        continue;
      }
    }
    const std::string_view in = io_.buffered();
    const std::uint64_t want = limit - read_;
    if (framing_ == BodyFraming::kLength) {
      // With 10 bytes remaining, 4 left under the limit and 6 buffered, 4 are taken and the next
      // turn returns kOverLimit.
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>({remaining_, want, static_cast<std::uint64_t>(in.size())}));
      if (out != nullptr) out->append(in.substr(0, take));
      io_.consume(take);
      remaining_ -= take;
      read_ += take;
      if (remaining_ == 0) state_ = State::kEnd;
      continue;
    }
    std::string* sink = out;
    if (sink == nullptr) {
      // Cleared on each turn, so dropping a large body holds at most kDiscardStep decoded bytes at
      // a time.
      scratch.clear();
      sink = &scratch;
    }
    // `out` may already hold earlier bytes, so only its growth counts as read.
    const std::size_t before = sink->size();
    std::string_view rest = in;
    const auto max_out =
        static_cast<std::size_t>(std::min<std::uint64_t>(want, out ? want : kDiscardStep));
    const ChunkedDecoder::Status status = chunked_.feed(rest, *sink, max_out);
    // feed() advances `rest` past what it used; bytes behind the trailer stay buffered for the
    // next request.
    io_.consume(in.size() - rest.size());
    read_ += sink->size() - before;
    if (status == ChunkedDecoder::Status::kDone) state_ = State::kEnd;
    if (status == ChunkedDecoder::Status::kError) state_ = State::kFailed;
  }
}

}  // namespace notesd::server
