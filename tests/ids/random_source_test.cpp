// The random source: the kernel's bytes, the device fallback, and the stop
// when no random bytes can be had.
#include "ids/random_source.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error_text.h"
#include "base/status.h"

namespace notesd::ids {
namespace {

TEST(RandomSource, FillsBuffers) {
  std::vector<std::uint8_t> first(4096), second(4096);
  readRandom(first);
  readRandom(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(RandomSource, DeviceFallback) {
  std::vector<std::uint8_t> buffer(64);
  EXPECT_TRUE(readRandomDevice("/dev/urandom", buffer).ok());
  EXPECT_TRUE(readRandomDevice("/dev/null", std::span<std::uint8_t>()).ok());

  struct Failure {
    const char* path;
    int error;
  };
  const Failure failures[] = {
      {"/nonexistent/urandom", ENOENT},  // open fails
      {"/", EISDIR},                     // read fails
      {"/dev/null", EIO},                // ends before the buffer is full
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    const base::Status read = readRandomDevice(f.path, buffer);
    EXPECT_EQ(read.code(), base::StatusCode::kFailed);
    EXPECT_EQ(read.message(), base::errorText(f.error));
  }
}

// Bytes that arrive in pieces are read until the buffer is full.
TEST(RandomSource, DeviceShortReadsContinue) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  ASSERT_EQ(::write(fds[1], "abcde", 5), 5);
  std::thread writer([fd = fds[1]] {
    for (const char* piece : {"fgh", "ij"}) {
      EXPECT_EQ(::write(fd, piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
    }
  });
  std::vector<std::uint8_t> buffer(10);
  EXPECT_TRUE(readRandomDevice(path.c_str(), buffer).ok());
  writer.join();
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcdefghij");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The reason is the system's text for the failed call's errno value.
TEST(RandomSource, FailureLine) {
  struct Case {
    int error;
    const char* line;
  };
  const Case cases[] = {
      {ENOENT, "fatal error: failed to read random data: no such file or directory\n"},
      {EIO, "fatal error: failed to read random data: input/output error\n"},
      {ENOSYS, "fatal error: failed to read random data: function not implemented\n"},
      // The same text as the log lines give: an abbreviation keeps its capitals.
      {EDOTDOT, "fatal error: failed to read random data: RFS specific error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(randomFailureLine(base::errorText(c.error)), c.line);
  }
}

// A buffer the kernel cannot write to makes getrandom fail: the process ends
// with status 2 after the one fatal line.
TEST(RandomSourceDeathTest, FailedReadEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapping = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const std::span<std::uint8_t> unwritable(static_cast<std::uint8_t*>(mapping), 16);
  EXPECT_EXIT(readRandom(unwritable), ::testing::ExitedWithCode(2),
              "^fatal error: failed to read random data: bad address\n$");
  ::munmap(mapping, static_cast<std::size_t>(page));
}

}  // namespace
}  // namespace notesd::ids
