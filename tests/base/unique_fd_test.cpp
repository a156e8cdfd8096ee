#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace notesd::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors; each test case says who closes them.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
};

TEST(UniqueFd, ClosesExactlyOnceWhoeverOwnsIt) {
  const Pipe p;
  {
    UniqueFd a(p.read_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p.read_end);
    UniqueFd c(p.write_end);
    c = std::move(b);  // closes the write end, takes the read end
    EXPECT_FALSE(isOpen(p.write_end));
    EXPECT_TRUE(isOpen(p.read_end));
    UniqueFd& same = c;
    c = std::move(same);  // a self-move keeps the descriptor
    EXPECT_TRUE(isOpen(p.read_end));
  }
  EXPECT_FALSE(isOpen(p.read_end));
}

TEST(UniqueFd, ReleaseAndReset) {
  const Pipe p;
  UniqueFd fd(p.read_end);
  EXPECT_EQ(fd.release(), p.read_end);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(isOpen(p.read_end));  // released, not closed
  fd.reset(p.read_end);
  fd.reset(p.write_end);
  EXPECT_FALSE(isOpen(p.read_end));
  fd.reset();
  EXPECT_FALSE(isOpen(p.write_end));
  EXPECT_EQ(fd.get(), -1);
}

}  // namespace
}  // namespace notesd::base
