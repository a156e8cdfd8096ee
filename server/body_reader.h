// BodyReader: reads one request's body off its connection by its framing
// (none, a Content-Length, or chunked), as far as the bytes that have arrived
// allow, so that a slow body parks its connection instead of a thread.
// Belongs to one request on one thread at a time; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/chunked.h"
#include "server/conn_io.h"
#include "server/request_head.h"

namespace notesd::server {

enum class BodyOutcome {
  kWhole,      // the body has ended (also for a request without one)
  kOverLimit,  // the limit was reached and more body bytes follow
  kFailed,     // the connection failed or the chunked framing is malformed
  kNeedMore,   // more is to come: wait until the connection is readable
};

class BodyReader {
 public:
  BodyReader(ConnIo& io, BodyFraming framing, std::uint64_t content_length);

  // Reads body bytes, appending them to `out` (or dropping them when `out`
  // is null), until the body ends, or until `limit` body bytes have been
  // read in all since the request began and another one follows. A chunked
  // body whose data ends right at the limit is read through its last chunk
  // and trailer, so it ends whole. kWhole, kOverLimit and kFailed are
  // answers; kNeedMore means call again once more bytes have arrived. A body
  // that ended or failed stays so.
  BodyOutcome readUpTo(std::string* out, std::uint64_t limit);

  bool atEnd() const { return state_ == State::kEnd; }
  bool failed() const { return state_ == State::kFailed; }
  // Body bytes read so far.
  std::uint64_t bytesRead() const { return read_; }
  // Bytes still to come under a Content-Length; -1 when chunked.
  std::int64_t knownRemaining() const;

 private:
  enum class State { kReading, kEnd, kFailed };

  ConnIo& io_;
  BodyFraming framing_;
  std::uint64_t remaining_;
  std::uint64_t read_ = 0;
  ChunkedDecoder chunked_;
  State state_ = State::kReading;
};

}  // namespace notesd::server
