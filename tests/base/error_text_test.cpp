#include "base/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace notesd::base {
namespace {

TEST(ErrorText, LowerCasesTheFirstLetterButNotAnAbbreviation) {
  struct Case {
    int error_number;
    const char* text;
  };
  const Case cases[] = {
      {EADDRINUSE, "address already in use"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {EMFILE, "too many open files"},
      {ENOSYS, "function not implemented"},
      {EFAULT, "bad address"},
      {EDOTDOT, "RFS specific error"},  // an abbreviation keeps its capitals
      {EREMOTEIO, "remote I/O error"},  // only the first letter changes
      {0, "success"},
      {99999, "unknown error 99999"},  // no message of its own
      {-1, "unknown error -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(errorText(c.error_number), c.text);
  }
}

}  // namespace
}  // namespace notesd::base
