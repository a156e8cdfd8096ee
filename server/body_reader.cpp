#include "server/body_reader.h"

#include <algorithm>
#include <string_view>

namespace notesd::server {

BodyReader::BodyReader(ConnIo& io, const RequestHead& head, bool expect_continue)
    : io_(io),
      framing_(head.framing),
      remaining_(head.framing == BodyFraming::kLength ? head.content_length : 0),
      may_send_continue_(expect_continue) {
  if (framing_ == BodyFraming::kNone) state_ = BodyRead::kEnd;
}

std::int64_t BodyReader::knownRemaining() const {
  if (state_ == BodyRead::kEnd) return 0;
  return framing_ == BodyFraming::kLength ? static_cast<std::int64_t>(remaining_) : -1;
}

void BodyReader::sendContinueOnce() {
  if (!may_send_continue_) return;
  may_send_continue_ = false;
  io_.send("HTTP/1.1 100 Continue\r\n\r\n");
}

BodyRead BodyReader::read(std::string& out, std::size_t max) {
  if (state_ != BodyRead::kData) return state_;
  sendContinueOnce();
  std::size_t want = max;
  while (want > 0) {
    if (io_.buffered().empty() && io_.fill() != FillResult::kData) {
      return state_ = BodyRead::kError;
    }
    std::string_view in = io_.buffered();
    if (framing_ == BodyFraming::kLength) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, want, in.size()}));
      out.append(in.substr(0, take));
      io_.consume(take);
      remaining_ -= take;
      want -= take;
      if (remaining_ == 0) return state_ = BodyRead::kEnd;
      // Return what has arrived rather than wait for more.
      if (want > 0 && io_.buffered().empty()) return BodyRead::kData;
      continue;
    }
    std::size_t before_out = out.size();
    std::string_view rest = in;
    ChunkedDecoder::Status status = chunked_.feed(rest, out, want);
    io_.consume(in.size() - rest.size());
    want -= out.size() - before_out;
    if (status == ChunkedDecoder::Status::kDone) return state_ = BodyRead::kEnd;
    if (status == ChunkedDecoder::Status::kError) return state_ = BodyRead::kError;
    if (out.size() > before_out && io_.buffered().empty()) return BodyRead::kData;
  }
  return BodyRead::kData;
}

BodyRead BodyReader::discard(std::size_t max) {
  std::string sink;
  std::size_t left = max;
  while (left > 0) {
    sink.clear();
    BodyRead r = read(sink, std::min<std::size_t>(left, 64 * 1024));
    left -= sink.size();
    if (r != BodyRead::kData) return r;
  }
  return state_ == BodyRead::kData ? BodyRead::kData : state_;
}

}  // namespace notesd::server
