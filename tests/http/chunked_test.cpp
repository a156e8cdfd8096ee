#include "http/chunked.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/exact_buffer.h"

namespace notesd::http {
namespace {

using Status = ChunkedDecoder::Status;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

struct Outcome {
  Status status = Status::kNeedMore;
  std::string body;
  std::string rest;  // input left unconsumed after kDone or kError
};

// Feeds `encoded` cut at the ascending positions `cuts`, each piece in a
// buffer of exactly its size (so an overread shows under AddressSanitizer),
// with at most `max_out` body bytes asked for per call.
Outcome decodePieces(std::string_view encoded, const std::vector<std::size_t>& cuts,
                     std::size_t max_out) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : encoded.size();
    const std::string_view text = encoded.substr(begin, end - begin);
    const testing::ExactBuffer piece(text);
    begin = end;
    std::string_view in = piece.view();
    while (outcome.status == Status::kNeedMore && !in.empty()) {
      const std::size_t had = outcome.body.size();
      const std::size_t left = in.size();
      outcome.status = decoder.feed(in, outcome.body, max_out);
      const std::size_t produced = outcome.body.size() - had;
      EXPECT_LE(produced, max_out);
      if (outcome.status == Status::kNeedMore && !in.empty()) {
        // Input is held back only once the output limit is reached.
        EXPECT_EQ(produced, max_out);
        if (in.size() == left) {
          ADD_FAILURE() << "no progress";
          return outcome;
        }
      }
    }
    if (outcome.status != Status::kNeedMore) outcome.rest.append(in);
  }
  if (outcome.status == Status::kDone) {
    // The end is final: what follows belongs to the next request.
    std::string_view more = "0\r\n\r\n";
    std::string ignored;
    EXPECT_EQ(decoder.feed(more, ignored, max_out), Status::kDone);
    EXPECT_EQ(more.size(), 5u);
    EXPECT_TRUE(ignored.empty());
    EXPECT_TRUE(decoder.done());
  } else {
    EXPECT_FALSE(decoder.done());
  }
  return outcome;
}

std::vector<std::size_t> everyByte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Whole, split once at every position, and one byte at a time: each way must
// give the same outcome.
void expectEverySplit(std::string_view encoded, Status status, std::string_view body,
                      std::string_view rest) {
  auto check = [&](const Outcome& outcome, const std::string& how) {
    EXPECT_EQ(outcome.status, status) << how;
    if (status == Status::kError) return;
    EXPECT_EQ(outcome.body, body) << how;
    EXPECT_EQ(outcome.rest, rest) << how;
  };
  check(decodePieces(encoded, {}, kUnlimited), "whole");
  for (std::size_t cut = 1; cut < encoded.size(); ++cut) {
    check(decodePieces(encoded, {cut}, kUnlimited), "cut at " + std::to_string(cut));
  }
  check(decodePieces(encoded, everyByte(encoded.size()), kUnlimited), "byte by byte");
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ChunkedDecoderTest, DecodesBodies) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string body;
    std::string rest;
  };
  const Case kCases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n6\r\nefghij\r\n0\r\n\r\n", "abcdefghij", ""},
      {"empty body", "0\r\n\r\n", "", ""},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"lower-case hex", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"two digits mixed case", "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       "abcdefghijklmnopqrstuvwxyz", ""},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0000000000000000\r\n\r\n", "abc", ""},
      {"extensions ignored", "5;name=value;x\r\nhello\r\n0;last=\"a;b\"\r\n\r\n", "hello", ""},
      {"space before extension", "5 ;x\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"trailing SP and HT", "5 \t\r\nhello\r\n0  \r\n\r\n", "hello", ""},
      {"lf-only size line", "5\nhello\r\n0\n\n", "hello", ""},
      {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", ""},
      {"trailer dropped", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B:\r\n\r\n", "hello", ""},
      {"trailer with bare lf", "0\nX-A: 1\n\n", "", ""},
      {"next request left over", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "hi",
       "GET / HTTP/1.1\r\n\r\n"},
      {"bytes after trailer left over", "0\r\nX: y\r\n\r\nrest", "", "rest"},
      {"size line of 4096 bytes", "5;" + repeat('x', 4092) + "\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"trailer of 4096 bytes", "0\r\nX: " + repeat('a', 4096 - 7) + "\r\n\r\n", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectEverySplit(c.encoded, Status::kDone, c.body, c.rest);
  }
}

TEST(ChunkedDecoderTest, RejectsMalformedCoding) {
  const std::string kRejected[] = {
      "x\r\n",                                              // not hex
      "\r\n",                                               // empty size
      ";x\r\n",                                             // extension without a size
      " 5\r\nhello\r\n0\r\n\r\n",                           // space before the size
      "-5\r\n",                                             // sign
      "0x5\r\nhello\r\n0\r\n\r\n",                          // "0x" prefix
      "5 x\r\nhello\r\n0\r\n\r\n",                          // junk after the size
      "00000000000000005\r\nhello\r\n0\r\n\r\n",            // 17 hex digits
      "5\r\r\nhello\r\n0\r\n\r\n",                          // CR not right before LF
      "5\rhello\r\n0\r\n\r\n",                              // CR without LF
      "5\r\nhelloX\r\n0\r\n\r\n",                           // no CRLF after the data
      "5\r\nhello\n0\r\n\r\n",                              // bare LF after the data
      "5\r\nhello\r0\r\n\r\n",                              // CR alone after the data
      "5\r\nhello\n\n0\r\n\r\n",                            // two LFs after the data
      "3\r\nhello\r\n0\r\n\r\n",                            // more data than the size says
      "5;" + repeat('x', 4093) + "\r\nhello\r\n0\r\n\r\n",  // size line of 4097 bytes
      "0\r\nX\r\n\r\n",                                     // trailer line without ":"
      "0\r\nX: " + repeat('a', 4096 - 6) + "\r\n\r\n",      // trailer of 4097 bytes
      "0\r\n\r\r\n",                                        // CR of the last line not before LF
  };
  for (const std::string& input : kRejected) {
    SCOPED_TRACE(input.substr(0, 40));
    expectEverySplit(input, Status::kError, "", "");
  }
}

TEST(ChunkedDecoderTest, WaitsForTheRest) {
  const std::string_view kIncomplete[] = {
      "",                         // nothing yet
      "5",                        // size line not ended
      "5;ext",                    // extension not ended
      "5\r\nhel",                 // data cut short
      "5\r\nhello\r",             // CRLF after data cut short
      "ffffffffffffffff\r\nabc",  // largest size
      "0\r\n",                    // trailer not ended
      "0\r\nX-A: 1\r\n",          // trailer line but no empty line
      "5\r\nhello\r\n0\r\n\r",    // last LF missing
  };
  for (std::string_view input : kIncomplete) {
    SCOPED_TRACE(input);
    const Outcome whole = decodePieces(input, {}, kUnlimited);
    EXPECT_EQ(whole.status, Status::kNeedMore);
    const Outcome bytes = decodePieces(input, everyByte(input.size()), kUnlimited);
    EXPECT_EQ(bytes.status, Status::kNeedMore);
    EXPECT_EQ(bytes.body, whole.body);
  }
}

TEST(ChunkedDecoderTest, HonoursOutputLimit) {
  const std::string encoded = "3\r\nabc\r\n1\r\nd\r\n6;x\r\nefghij\r\n0\r\nX: y\r\n\r\nNEXT";
  for (std::size_t max_out : {1u, 2u, 3u, 7u, 10u}) {
    SCOPED_TRACE(max_out);
    for (const std::vector<std::size_t>& cuts :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{5, 17}, everyByte(encoded.size())}) {
      const Outcome outcome = decodePieces(encoded, cuts, max_out);
      EXPECT_EQ(outcome.status, Status::kDone);
      EXPECT_EQ(outcome.body, "abcdefghij");
      EXPECT_EQ(outcome.rest, "NEXT");
    }
  }

  // The framing after the last byte that fits is still read, so a body of
  // exactly the limit ends in one call.
  ChunkedDecoder exact;
  std::string_view in = "5\r\nhello\r\n0\r\n\r\nNEXT";
  std::string out;
  EXPECT_EQ(exact.feed(in, out, 5), Status::kDone);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(in, "NEXT");

  // With no room at all, only the size line is taken.
  ChunkedDecoder none;
  in = "5\r\nhello\r\n0\r\n\r\n";
  out = "kept";
  EXPECT_EQ(none.feed(in, out, 0), Status::kNeedMore);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(in, "hello\r\n0\r\n\r\n");
  EXPECT_EQ(none.feed(in, out, 100), Status::kDone);
  EXPECT_EQ(out, "kepthello");
}

// One-byte chunks are fine; one-byte chunks padded with long extensions are
// allowed only up to a point.
TEST(ChunkedDecoderTest, LimitsFramingOverhead) {
  std::string tiny;
  for (int i = 0; i < 10000; ++i) tiny += "1\r\nX\r\n";
  tiny += "0\r\n\r\n";
  EXPECT_EQ(decodePieces(tiny, {}, kUnlimited).body, std::string(10000, 'X'));

  // Each padded chunk spends 4006 framing bytes against an allowance of 18.
  const std::string padded = "1;" + repeat('e', 4000) + "\r\nX\r\n";
  std::string four;
  for (int i = 0; i < 4; ++i) four += padded;
  const std::string five = four + padded;
  four += "0\r\n\r\n";
  for (const Outcome& outcome : {decodePieces(four, {}, kUnlimited),
                                 decodePieces(four, everyByte(four.size()), kUnlimited)}) {
    EXPECT_EQ(outcome.status, Status::kDone);
    EXPECT_EQ(outcome.body, "XXXX");
  }
  for (const Outcome& outcome : {decodePieces(five, {}, kUnlimited),
                                 decodePieces(five, everyByte(five.size()), kUnlimited)}) {
    EXPECT_EQ(outcome.status, Status::kError);
  }
}

}  // namespace
}  // namespace notesd::http
