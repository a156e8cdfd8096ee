// ConnIo: the byte stream of one accepted TCP connection, with its input
// buffer. The socket is non-blocking: every call does what the kernel allows
// at once and says when it would have to wait, so that the caller can park
// the connection instead of holding a thread. Sends never raise SIGPIPE.
//
// Bytes are first received into a scratch buffer of the worker thread, and
// most requests are read from there whole; only bytes that must wait (a head
// or body in pieces, a pipelined request) move into the connection's own
// buffer, so a connection that is not in the middle of a request holds no
// input buffer at all.
// Used by one thread at a time (the worker serving the connection), which
// must call keepBuffered() before another may take it; not thread-safe.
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

  // Bytes received and not yet consumed. The view lasts until the next
  // fill() or keepBuffered().
  std::string_view buffered() const {
    if (scratch_ != nullptr) {
      return std::string_view(scratch_ + scratch_pos_, scratch_size_ - scratch_pos_);
    }
    return std::string_view(in_.data() + pos_, in_.size() - pos_);
  }
  void consume(std::size_t n) {
    if (scratch_ != nullptr) {
      scratch_pos_ += n;
    } else {
      pos_ += n;
    }
  }

  // Receives what has arrived, behind the bytes not yet consumed;
  // kWouldBlock when nothing has. After a receive that got less than it
  // asked for, the socket is known to be empty: the next fill answers
  // kWouldBlock without asking the kernel again, until wokenUp() says the
  // poller found it readable (a parked socket that got bytes meanwhile is
  // reported at once when it is parked again).
  FillResult fill();
  void wokenUp() { drained_ = false; }
  // The poller saw the client's end of stream (or a failure): a short
  // receive no longer means the socket is empty, since the end may wait
  // behind the bytes and nothing would report it again; every fill asks the
  // kernel until it says so.
  void endSeen() { end_seen_ = true; }

  // Moves unconsumed bytes out of the worker's scratch buffer into the
  // connection's own, and frees that one when it is empty: the connection is
  // about to be parked or handed on.
  void keepBuffered();

  // Sends from the front of `bytes`, advancing it past what went out.
  // kWouldBlock when the socket's buffer is full with bytes still left.
  SendResult send(std::string_view& bytes);

  // Whether the client has nothing more waiting to be read: nothing
  // buffered here and nothing in the kernel (or only its end of stream).
  // One receive; a byte it takes is dropped, as the lingering close that
  // follows would drop it.
  bool nothingWaiting();

  // Hands the descriptor over (to the lingering close); the stream is dead.
  base::UniqueFd releaseFd() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
  // A vector rather than a string: its capacity grows only as asked, so a
  // large head costs about its own size, not the next power of two.
  std::vector<char> in_;
  std::size_t pos_ = 0;
  // The driving worker's scratch buffer while it holds unconsumed bytes of
  // this connection; null otherwise (always so while parked).
  const char* scratch_ = nullptr;
  std::size_t scratch_size_ = 0;
  std::size_t scratch_pos_ = 0;
  bool drained_ = false;
  bool end_seen_ = false;
};

}  // namespace notesd::server
