#include "server/conn_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace notesd::server {
namespace {

// A receive into the connection's own buffer asks for at least this much.
constexpr std::size_t kReadChunk = 4096;
// Each worker's scratch buffer: a typical request arrives whole in it, and a
// large body comes through it in few receives.
constexpr std::size_t kScratchSize = 64 * 1024;

// What a receive that returned `n` (0 or less) means.
FillResult receiveFailure(ssize_t n) {
  if (n == 0) return FillResult::kClosed;
  return errno == EAGAIN || errno == EWOULDBLOCK ? FillResult::kWouldBlock : FillResult::kFailed;
}

}  // namespace

FillResult ConnIo::fill() {
  if (drained_) return FillResult::kWouldBlock;
  if (scratch_ != nullptr && scratch_pos_ == scratch_size_) scratch_ = nullptr;
  if (scratch_ == nullptr && pos_ == in_.size()) {
    // Nothing waits: receive into the worker's scratch buffer.
    std::vector<char>().swap(in_);
    pos_ = 0;
    thread_local char scratch[kScratchSize];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, 0);
      if (n > 0) {
        drained_ = !end_seen_ && static_cast<std::size_t>(n) < sizeof scratch;
        scratch_ = scratch;
        scratch_size_ = static_cast<std::size_t>(n);
        scratch_pos_ = 0;
        return FillResult::kData;
      }
      if (n < 0 && errno == EINTR) continue;
      return receiveFailure(n);
    }
  }
  // Bytes wait for more behind them: they go into our own buffer first.
  keepBuffered();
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
  const std::size_t room = in_.capacity() - old_size;
  in_.resize(old_size + room);
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), in_.data() + old_size, room, 0);
    if (n > 0) {
      drained_ = !end_seen_ && static_cast<std::size_t>(n) < room;
      in_.resize(old_size + static_cast<std::size_t>(n));
      return FillResult::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    in_.resize(old_size);
    return receiveFailure(n);
  }
}

void ConnIo::keepBuffered() {
  if (scratch_ != nullptr) {
    const std::string_view rest = buffered();
    scratch_ = nullptr;
    if (!rest.empty()) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
      in_.insert(in_.end(), rest.begin(), rest.end());
    }
  }
  if (pos_ == in_.size()) {
    std::vector<char>().swap(in_);
    pos_ = 0;
  }
}

bool ConnIo::nothingWaiting() {
  if (!buffered().empty()) return false;
  for (;;) {
    char byte;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
    if (n == 0) return true;  // the client has closed: nothing can follow
    if (n > 0) return false;
    if (errno == EINTR) continue;
    // A failed read leaves nothing to read either; the close comes anyway.
    return true;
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

}  // namespace notesd::server
