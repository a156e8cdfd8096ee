#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

namespace notesd::base {
namespace {

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Texts larger than a pipe holds make the write wait for the reader and
// continue where it stopped.
TEST(WriteAll, EveryByteArrivesInOrder) {
  const std::size_t sizes[] = {0, 1, 4095, 65536, 65537, 1 << 20};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 % 251);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] { received = readToEnd(fds[0]); });
    writeAll(fds[1], text);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, text);
  }
}

// A failing descriptor ends the attempt instead of looping on the error.
TEST(WriteAll, GivesUpOnAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  writeAll(fds[0], "x");  // the read end refuses writes with EBADF
  writeAll(-1, "x");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace notesd::base
