// Request parameters over form texts: splitting, decoding, dropped pieces,
// and body values before query values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/params.h"
#include "tests/support/exact_buffer.h"

namespace notesd::handler {
namespace {

using namespace std::string_literals;

using testing::ExactBuffer;

// One form text with the outcome its split must give. The expected map and the flag are judged
// separately, because a dropped piece does not undo the others: "x=1&user=a;b&y=2" still gives x
// and y.
struct SplitCase {
  const char* name;
  std::string input;
  Params::Map expected;
  // False as soon as one piece is dropped, even when other pieces were kept. Empty pieces are
  // skipped without clearing it.
  bool all_taken;
};

TEST(SplitFormTest, SplitsDecodesAndDropsPieces) {
  const SplitCase cases[] = {
      {"plain pair", "user=ann", {{"user", {"ann"}}}, true},
      {"two names", "user=ann&data=hi", {{"user", {"ann"}}, {"data", {"hi"}}}, true},
      {"repeated name keeps order",
       "a=1&b=2&a=3&a=4",
       {{"a", {"1", "3", "4"}}, {"b", {"2"}}},
       true},
      {"empty text", "", {}, true},
      {"empty pieces are skipped", "&a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}, true},
      {"bare name has the empty value", "user", {{"user", {""}}}, true},
      {"name with = has the empty value", "user=", {{"user", {""}}}, true},
      {"leading = is the empty name", "=x", {{"", {"x"}}}, true},
      {"lone =", "=", {{"", {""}}}, true},
      {"cut at the first =", "a=b=c", {{"a", {"b=c"}}}, true},
      {"plus is a space", "user=a+b", {{"user", {"a b"}}}, true},
      {"plus in the name", "a+b=+", {{"a b", {" "}}}, true},
      {"escaped plus", "user=a%2Bb", {{"user", {"a+b"}}}, true},
      {"escape", "user=%41", {{"user", {"A"}}}, true},
      {"escapes in either case", "%4a%4A=%7e%7E", {{"JJ", {"~~"}}}, true},
      {"escaped separators are data", "a%3Bb=%26%3D", {{"a;b", {"&="}}}, true},
      {"bytes are not checked for UTF-8", "%00=%ff\xc3", {{"\0"s, {"\xff\xc3"}}}, true},
      {"semicolon drops the piece", "user=a;b", {}, false},
      {"semicolon in one piece only", "x=1&user=a;b&y=2", {{"x", {"1"}}, {"y", {"2"}}}, false},
      {"lone semicolon", ";", {}, false},
      {"semicolon in an otherwise bad piece", "%zz;", {}, false},
      {"non-hex escape", "user=%zz", {}, false},
      {"short escape at the end", "user=%4", {}, false},
      {"bare percent at the end", "user=%", {}, false},
      {"percent before a valid escape", "user=%%41", {}, false},
      {"bad escape in the name", "%g1=x&ok=1", {{"ok", {"1"}}}, false},
      {"bad escape dropped, later pieces kept", "a=%4&a=2", {{"a", {"2"}}}, false},
  };
  // The same texts as a body and as a query; each name looked up directly
  // finds what the whole split finds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer input(c.input);
    // The other source is empty or absent, so the input alone decides the result. A text must
    // split the same way as a body and as a query.
    for (const Params& params : {Params(input.view(), ""), Params(std::nullopt, input.view())}) {
      EXPECT_EQ(params.whole(), c.all_taken);
      EXPECT_EQ(params.map(), c.expected);
      for (const auto& [name, values] : c.expected) {
        EXPECT_TRUE(params.has(name)) << name;
        // A lookup gives the first value only: for "a=1&b=2&a=3&a=4" it is "1", while the map
        // holds all three values of a.
        EXPECT_EQ(params.value(name), values.front()) << name;
      }
      EXPECT_FALSE(params.has("absent"));
      // An absent name and a name with the empty value both read as "", so only has() tells them
      // apart.
      EXPECT_EQ(params.value("absent"), "");
    }
  }
}

TEST(SplitFormTest, BodyValuesComeBeforeQueryValues) {
  ExactBuffer body("user=a");
  // In the last piece %61 decodes to "a", so the name would be "bad"; its value %zz is no valid
  // escape, which costs the whole piece and clears whole().
  ExactBuffer query("user=b&max=3&b%61d=%zz");
  const Params params(body.view(), query.view());
  // Both sources go into one list per name, the body's values first, so value() answers "a"
  // although the query also has a user.
  EXPECT_EQ(params.map().at("user"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(params.value("user"), "a");
  EXPECT_EQ(params.value("max"), "3");
  EXPECT_FALSE(params.has("bad"));  // its piece is dropped
  EXPECT_FALSE(params.whole());
  // A name asked twice gives the same view.
  EXPECT_EQ(params.value("user").data(), params.value("user").data());
}

}  // namespace
}  // namespace notesd::handler
