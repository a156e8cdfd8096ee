#include "http/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/exact_buffer.h"

namespace notesd::http {
namespace {

using testing::ExactBuffer;

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CleanPathTest, GivesTheCleanForm) {
  const TextCase cases[] = {
      {"empty", "", "/"},
      {"root", "/", "/"},
      {"already clean", "/get", "/get"},
      {"trailing slash kept", "/get/", "/get/"},
      {"double slash", "//get", "/get"},
      {"slash runs", "/a///b//", "/a/b/"},
      {"only slashes", "///", "/"},
      {"leading slash added", "a/b", "/a/b"},
      {"dot", "/a/./b/", "/a/b/"},
      {"dot at the end", "/a/.", "/a"},
      {"dot alone", ".", "/"},
      {"dot-dot", "/x/../get", "/get"},
      {"dot-dot at the root", "/..", "/"},
      {"dot-dot removes the last segment", "/a/..", "/"},
      {"dot-dot with a trailing slash", "/a/../", "/"},
      {"dot-dot keeps the trailing slash", "/a/b/../", "/a/"},
      {"dot-dot past the root", "/../../x", "/x"},
      {"dot-dot in the middle", "/a/b/c/../../d", "/a/d"},
      {"dot-dot without leading slash", "../get", "/get"},
      {"dots inside a name are kept", "/..a/.b/c./...", "/..a/.b/c./..."},
      {"escapes are not decoded", "/%2e%2e/get%2F", "/%2e%2e/get%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanPath(ExactBuffer(c.input).view()), c.expected);
  }
}

struct MatchCase {
  std::string path;
  std::string pattern;
};

TEST(PathMatchesTest, MatchesSegmentBySegment) {
  const MatchCase matched[] = {
      {"/get", "/get"},
      {"/%67et", "/get"},      // escaped g
      {"/%67%65%74", "/get"},  // all escaped
      {"/a/%62", "/a/b"},      // every segment is decoded
      {"/", "/"},
      {"/%zz", "/%zz"},  // invalid escape: compared as sent
      {"/a%zz/%67", "/a%zz/g"},
  };
  for (const auto& c : matched) {
    SCOPED_TRACE(c.path + " vs " + c.pattern);
    EXPECT_TRUE(pathMatches(ExactBuffer(c.path).view(), ExactBuffer(c.pattern).view()));
  }
  const MatchCase refused[] = {
      {"/get/", "/get"},    // segment left over
      {"/Get", "/get"},     // letter case counts
      {"/get/x", "/get"},   // segment left over
      {"/", "/get"},        // empty segment
      {"", "/get"},         // no path at all (CONNECT to an authority)
      {"get", "/get"},      // no leading slash
      {"/ge", "/get"},      // shorter
      {"/gett", "/get"},    // longer
      {"//get", "/get"},    // an empty first segment
      {"/%2Fget", "/get"},  // decodes to "/get" within one segment
      {"/a", "/a/b"},       // pattern segment left over
      {"/%67%zz", "/gzz"},  // one bad escape keeps the whole segment as sent
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path + " vs " + c.pattern);
    EXPECT_FALSE(pathMatches(ExactBuffer(c.path).view(), ExactBuffer(c.pattern).view()));
  }
}

}  // namespace
}  // namespace notesd::http
