// BodyReader: reads one request's body off its connection, by its framing
// (none, a Content-Length, or chunked), and sends the interim
// "100 Continue" the first time a client that asked for it is read from.
// Belongs to one request on one thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/chunked.h"
#include "server/conn_io.h"
#include "server/request_head.h"

namespace notesd::server {

enum class BodyRead { kData, kEnd, kError };

class BodyReader {
 public:
  BodyReader(ConnIo& io, const RequestHead& head, bool expect_continue);

  // Appends up to `max` body bytes to `out`. kEnd once the whole body has
  // been read (also for a request without one); kError when the connection
  // failed or the chunked framing is malformed. Both are final.
  BodyRead read(std::string& out, std::size_t max);

  // Reads and drops up to `max` bytes. kData means more remains.
  BodyRead discard(std::size_t max);

  bool hasBody() const { return framing_ != BodyFraming::kNone; }
  bool atEnd() const { return state_ == BodyRead::kEnd; }
  bool failed() const { return state_ == BodyRead::kError; }
  // Bytes still to come under a Content-Length; unknown (-1) when chunked.
  std::int64_t knownRemaining() const;
  // Stops a later read from sending "100 Continue": the reply has begun.
  void replyStarted() { may_send_continue_ = false; }

 private:
  void sendContinueOnce();

  ConnIo& io_;
  BodyFraming framing_;
  std::uint64_t remaining_;
  ChunkedDecoder chunked_;
  BodyRead state_ = BodyRead::kData;
  bool may_send_continue_;
};

}  // namespace notesd::server
