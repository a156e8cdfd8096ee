#include "server/conn_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace notesd::server {
namespace {

// One receive asks for at most this much.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

FillResult ConnIo::fill() {
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  const std::size_t old_size = in_.size();
  if (in_.capacity() < old_size + kReadChunk) {
    // Grow by a quarter: a head of a megabyte then holds at most a quarter
    // more than it sent, and the copies stay linear overall.
    in_.reserve(old_size + std::max(kReadChunk, old_size / 4));
  }
  in_.resize(old_size + kReadChunk);
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), in_.data() + old_size, kReadChunk, 0);
    if (n > 0) {
      in_.resize(old_size + static_cast<std::size_t>(n));
      return FillResult::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = errno;
    in_.resize(old_size);
    if (n == 0) return FillResult::kClosed;
    return error == EAGAIN || error == EWOULDBLOCK ? FillResult::kWouldBlock : FillResult::kFailed;
  }
}

SendResult ConnIo::send(std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kWouldBlock;
      return SendResult::kFailed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return SendResult::kDone;
}

void ConnIo::releaseBufferIfEmpty() {
  if (pos_ == in_.size()) {
    std::vector<char>().swap(in_);
    pos_ = 0;
  }
}

// A failed shutdown leaves nothing to do: the close that follows ends the
// stream either way.
void ConnIo::shutdownWrite() { (void)::shutdown(fd_.get(), SHUT_WR); }

}  // namespace notesd::server
