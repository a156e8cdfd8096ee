#include "server/conn_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace notesd::server {
namespace {

// One receive asks for at most this much; the buffer grows only while a head
// or body needs it.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

FillResult ConnIo::receive(int flags) {
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= in_.size() / 2) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old_size = in_.size();
  in_.resize(old_size + kReadChunk);
  for (;;) {
    ssize_t n = ::recv(fd_.get(), in_.data() + old_size, kReadChunk, flags);
    if (n > 0) {
      in_.resize(old_size + static_cast<std::size_t>(n));
      return FillResult::kData;
    }
    in_.resize(old_size);
    if (n < 0 && errno == EINTR) {
      in_.resize(old_size + kReadChunk);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return FillResult::kWouldBlock;
    }
    return FillResult::kClosed;
  }
}

FillResult ConnIo::fill() {
  FillResult result = receive(0);
  return result == FillResult::kWouldBlock ? FillResult::kClosed : result;
}

FillResult ConnIo::fillNow() { return receive(MSG_DONTWAIT); }

bool ConnIo::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ConnIo::releaseBufferIfEmpty() {
  if (pos_ == in_.size()) {
    std::string().swap(in_);
    pos_ = 0;
  }
}

void ConnIo::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void ConnIo::lingerClose(int wait_ms) {
  shutdownWrite();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char sink[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  fd_.reset();
}

}  // namespace notesd::server
