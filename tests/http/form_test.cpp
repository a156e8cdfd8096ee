#include "http/form.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/exact_buffer.h"

namespace notesd::http {
namespace {

using testing::ExactBuffer;

const std::string kForm = "application/x-www-form-urlencoded";
const std::string kNbsp = "\xc2\xa0";  // U+00A0 NO-BREAK SPACE
const std::string kNel = "\xc2\x85";   // U+0085 NEXT LINE

struct MediaCase {
  const char* name;
  std::string content_type;
  bool expected;
};

TEST(IsUrlEncodedFormTest, MatchesTheFormMediaType) {
  const MediaCase cases[] = {
      {"exact", kForm, true},
      {"upper case", "APPLICATION/X-WWW-FORM-URLENCODED", true},
      {"mixed case", "Application/X-Www-Form-UrlEncoded", true},
      {"charset", kForm + "; charset=utf-8", true},
      {"quoted charset", kForm + ";charset=\"utf-8\"", true},
      {"white space around", " \t\r\n\v\f" + kForm + " \t", true},
      {"NBSP and NEL around", kNbsp + kNel + kForm + kNel + kNbsp, true},
      {"space before the semicolon", kForm + " ; charset=utf-8", true},
      {"two distinct parameters", kForm + "; a=1; b=2", true},
      {"trailing semicolon", kForm + ";", true},
      {"trailing semicolon after a parameter", kForm + "; a=1 ; ", true},
      {"malformed parameter", kForm + "; charset", true},
      {"empty quoted value", kForm + "; a=\"\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUrlEncodedForm(ExactBuffer(c.content_type).view()), c.expected);
  }
}

TEST(IsUrlEncodedFormTest, RefusesOtherTypesAndRepeatedNames) {
  const std::string refused[] = {
      "",                                            // absent: octet-stream
      "application/octet-stream",                    // another type
      "multipart/form-data; boundary=x",             // another type
      "text/plain",                                  // another type
      kForm + "x",                                   // longer name
      "application/x-www-form-urlencode",            // shorter name
      kForm + " x",                                  // inner space is kept
      kForm + ",text/plain",                         // a list is not a type
      kForm + "\xc2",                                // half a NBSP
      kForm + "; a=1; a=1",                          // repeated, same value
      kForm + "; charset=utf-8; CHARSET=x",          // repeated, other case
      kForm + ";a=1;b=2;A=3",                        // repeated later on
      kForm + "; a = 1 ; a = 2",                     // spaces around "="
      kForm + ";" + kNbsp + "a=1;" + kNbsp + "a=2",  // NBSP between
      kForm + "; a=\"\"; a=1",                       // empty quoted is a value
      kForm + "; a=\"\\\\\"; b=1; b=2",              // \\ is one backslash
  };
  for (const auto& content_type : refused) {
    SCOPED_TRACE(content_type);
    EXPECT_FALSE(isUrlEncodedForm(ExactBuffer(content_type).view()));
  }
}

TEST(IsUrlEncodedFormTest, StopsReadingAtTheFirstMalformedParameter) {
  // Each has a repeated name only behind a malformed parameter, which is never
  // reached, so the type still matches.
  const std::string matched[] = {
      kForm + "; a; a=1; a=2",            // no "="
      kForm + "; =1; a=1; a=2",           // no name
      kForm + "; a=; a=1; a=2",           // no value
      kForm + "; a=1; a=",                // no value at the end
      kForm + "; a=1; a",                 // the repeat is malformed
      kForm + "; ; a=1; a=2",             // empty parameter
      kForm + "; a=\"x; a=1; a=2",        // no closing quote
      kForm + "; a=\"x\ry\"; a=1; a=2",   // CR inside quotes
      kForm + "; a=\"x\ny\"; a=1; a=2",   // LF inside quotes
      kForm + "; a=\"x\\\r\"; a=1; a=2",  // a backslash does not shield a CR
      kForm + "; a=b/c; a=1",             // "/" ends the token
      kForm + "; a=\"\\\"; b=1; b=2\"",   // one quoted value
  };
  for (const auto& content_type : matched) {
    SCOPED_TRACE(content_type);
    EXPECT_TRUE(isUrlEncodedForm(ExactBuffer(content_type).view()));
  }
}

}  // namespace
}  // namespace notesd::http
