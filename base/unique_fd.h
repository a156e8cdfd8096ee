// UniqueFd: the move-only owner of one file descriptor, closed on
// destruction. Not thread-safe; a descriptor belongs to one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace notesd::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value means nothing is owned.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller now owns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor, if any, and takes `fd` instead. Closing is
  // never retried: on Linux the descriptor is gone even on EINTR.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace notesd::base
