// ConnIo: the byte stream of one accepted TCP connection, with its input
// buffer. Reads block; sends never raise SIGPIPE. Used by one thread at a time
// (the worker serving the connection); not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace notesd::server {

enum class FillResult { kData, kClosed, kWouldBlock };

class ConnIo {
 public:
  explicit ConnIo(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // Bytes received and not yet consumed.
  std::string_view buffered() const { return std::string_view(in_).substr(pos_); }
  void consume(std::size_t n) { pos_ += n; }

  // Receives more bytes into the buffer, waiting for them. kClosed on end of
  // stream or a failed read.
  FillResult fill();
  // As fill, but returns kWouldBlock at once when nothing has arrived.
  FillResult fillNow();

  // Sends every byte; false when the peer is gone. MSG_NOSIGNAL keeps a
  // vanished client from killing the process.
  bool send(std::string_view bytes);

  // Frees the buffer once everything in it is consumed, so that an idle
  // connection holds no memory beyond its record.
  void releaseBufferIfEmpty();

  // Stops sending, then reads and drops what the client still sends for up
  // to `wait_ms` (or until it closes), so that closing does not reset the
  // connection before the client has read our last reply.
  void lingerClose(int wait_ms);

  void shutdownWrite();

 private:
  FillResult receive(int flags);

  base::UniqueFd fd_;
  std::string in_;
  std::size_t pos_ = 0;
};

}  // namespace notesd::server
