#include "ids/random_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/error_text.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace notesd::ids {
namespace {

constexpr char kDevicePath[] = "/dev/urandom";
constexpr auto kBlockedWarningDelay = std::chrono::seconds(60);
constexpr std::string_view kFailurePrefix = "fatal error: failed to read random data: ";
constexpr std::string_view kBlockedWarning =
    "warning: reading random data has been blocked for 60 seconds\n";

[[noreturn]] void stopForRandom(const base::Status& failure) {
  const std::string line = randomFailureLine(failure.message());
  base::writeAll(STDERR_FILENO, line);
  ::_exit(2);
}

// The failure for the errno value `errnum`; kUnsupported for ENOSYS, a
// kernel without the call.
base::Status failureFor(int errnum) {
  return base::Status::failure(
      errnum == ENOSYS ? base::StatusCode::kUnsupported : base::StatusCode::kFailed,
      base::errorText(errnum));
}

// getrandom until `out` is full; a call may return fewer bytes than asked
// when a signal arrives. Fails as the failed call did.
base::Status getrandomAll(std::span<std::uint8_t> out, unsigned flags) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failureFor(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Status::success();
}

// Set once the kernel said it has no getrandom; later reads go straight to
// the device.
std::atomic<bool> no_getrandom{false};

// Fills `out`, waiting for the kernel's pool if needed; stops the process on
// failure.
void readWaiting(std::span<std::uint8_t> out) {
  if (!no_getrandom.load(std::memory_order_relaxed)) {
    const base::Status read = getrandomAll(out, 0);
    if (read.ok()) return;
    if (read.code() != base::StatusCode::kUnsupported) stopForRandom(read);
    no_getrandom.store(true, std::memory_order_relaxed);
  }
  const base::Status read = readRandomDevice(kDevicePath, out);
  if (!read.ok()) stopForRandom(read);
}

// Lives for the duration of a read that found the pool not ready: a helper
// thread warns once if the read has not finished 60 seconds later.
class BlockedReadWatchdog {
 public:
  BlockedReadWatchdog() {
    // Without a thread the read still goes on, only unwatched.
    try {
      thread_ = std::jthread([this] { watch(); });
    } catch (const std::system_error&) {
    }
  }
  BlockedReadWatchdog(const BlockedReadWatchdog&) = delete;
  BlockedReadWatchdog& operator=(const BlockedReadWatchdog&) = delete;

  ~BlockedReadWatchdog() {
    {
      base::MutexLock lock(mutex_);
      finished_ = true;
    }
    cv_.notifyOne();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() noexcept EXCLUDES(mutex_) {
    if (finishedWithin(kBlockedWarningDelay)) return;
    base::writeAll(STDERR_FILENO, kBlockedWarning);
  }

  // True when the read finished before `delay` had passed.
  bool finishedWithin(std::chrono::steady_clock::duration delay) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    base::MutexLock lock(mutex_);
    while (!finished_) {
      if (!cv_.waitUntil(mutex_, deadline)) return finished_;
    }
    return true;
  }

  base::Mutex mutex_;  // guards finished_
  base::CondVar cv_;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::jthread thread_;
};

// Once a read has completed, the kernel's pool is ready for good and no read
// can block again.
std::atomic<bool> pool_ready{false};
// Serializes reads until the pool is known to be ready, so only one watchdog
// can warn. Held across the read: waiting callers would block in the kernel
// anyway.
base::Mutex first_read_mutex;

// Asks without waiting first, so the common case costs no thread: only a pool
// that is not ready yet starts the watchdog.
void readFirst(std::span<std::uint8_t> out) {
  base::MutexLock lock(first_read_mutex);
  if (pool_ready.load(std::memory_order_relaxed)) {
    readWaiting(out);
    return;
  }
  ssize_t n;
  do {
    n = ::getrandom(out.data(), out.size(), GRND_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    readWaiting(out.subspan(static_cast<std::size_t>(n)));
  } else if (errno == EAGAIN) {
    BlockedReadWatchdog watchdog;
    readWaiting(out);
  } else {
    // ENOSYS or a real failure: the plain read falls back or reports it.
    readWaiting(out);
  }
  pool_ready.store(true, std::memory_order_release);
}

}  // namespace

void readRandom(std::span<std::uint8_t> out) {
  if (pool_ready.load(std::memory_order_acquire)) {
    readWaiting(out);
  } else {
    readFirst(out);
  }
}

base::Status readRandomDevice(const char* path, std::span<std::uint8_t> out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failureFor(errno);
  const base::UniqueFd owner(fd);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(owner.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failureFor(errno);
    }
    // A random device never ends; one that does cannot supply the bytes.
    if (n == 0) return failureFor(EIO);
    done += static_cast<std::size_t>(n);
  }
  return base::Status::success();
}

std::string randomFailureLine(std::string_view reason) {
  std::string line(kFailurePrefix);
  line += reason;
  line += '\n';
  return line;
}

}  // namespace notesd::ids
