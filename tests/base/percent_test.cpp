#include "base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/exact_buffer.h"

namespace notesd::base {
namespace {

using namespace std::string_literals;

using testing::ExactBuffer;

TEST(PercentDecode, DecodesEscapesAndThePlusAsAsked) {
  struct Case {
    const char* name;
    std::string input;
    std::string as_path;  // PlusSign::kLiteral
    std::string as_form;  // PlusSign::kSpace
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"no escapes", "get", "get", "get"},
      {"plus", "a+b", "a+b", "a b"},
      {"only pluses", "++", "++", "  "},
      {"escaped plus stays a plus", "%2B%2b", "++", "++"},
      {"escape", "%67et", "get", "get"},
      {"either case", "%4a%4A", "JJ", "JJ"},
      {"slash", "%2F", "/", "/"},
      {"escaped percent is not decoded again", "%2541", "%41", "%41"},
      {"nul byte", "%00", "\0"s, "\0"s},
      {"high bytes", "%C3%a9", "\xc3\xa9", "\xc3\xa9"},
      {"escape at the very end", "ab%21", "ab!", "ab!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer input(c.input);
    EXPECT_EQ(percentDecode(input.view(), PlusSign::kLiteral), c.as_path);
    EXPECT_EQ(percentDecode(input.view(), PlusSign::kSpace), c.as_form);
  }
  const std::string refused[] = {
      "%",     // nothing after it
      "a%",    // at the end
      "%4",    // one digit
      "%zz",   // not hex
      "%4g",   // second digit not hex
      "%g4",   // first digit not hex
      "%%41",  // "%" is not a digit
      "ok%2",  // cut short at the end
      "+%+1",  // a plus is no digit either
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    const ExactBuffer input(text);
    EXPECT_EQ(percentDecode(input.view(), PlusSign::kLiteral), std::nullopt);
    EXPECT_EQ(percentDecode(input.view(), PlusSign::kSpace), std::nullopt);
  }
}

}  // namespace
}  // namespace notesd::base
