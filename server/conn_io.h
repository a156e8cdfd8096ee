// ConnIo: the byte stream of one accepted TCP connection, with its input
// buffer. The socket is non-blocking: every call does what the kernel allows
// at once and says when it would have to wait, so that the caller can park
// the connection instead of holding a thread. Sends never raise SIGPIPE.
// Used by one thread at a time (the worker serving the connection); not
// thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace notesd::server {

// kClosed: the client ended its stream; kFailed: the read failed.
enum class FillResult { kData, kClosed, kFailed, kWouldBlock };
enum class SendResult { kDone, kWouldBlock, kFailed };

class ConnIo {
 public:
  // `fd` must be a non-blocking socket.
  explicit ConnIo(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // Bytes received and not yet consumed.
  std::string_view buffered() const {
    return std::string_view(in_.data() + pos_, in_.size() - pos_);
  }
  void consume(std::size_t n) { pos_ += n; }

  // Receives what has arrived into the buffer; kWouldBlock when nothing has.
  FillResult fill();

  // Sends from the front of `bytes`, advancing it past what went out.
  // kWouldBlock when the socket's buffer is full with bytes still left.
  SendResult send(std::string_view& bytes);

  // Frees the buffer once everything in it is consumed, so that an idle
  // connection holds no memory beyond its record.
  void releaseBufferIfEmpty();

  void shutdownWrite();
  // Hands the descriptor over (to the lingering close); the stream is dead.
  base::UniqueFd releaseFd() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
  // A vector rather than a string: its capacity grows only as asked, so a
  // large head costs about its own size, not the next power of two.
  std::vector<char> in_;
  std::size_t pos_ = 0;
};

}  // namespace notesd::server
