// The chunked decoder. Two kinds of input, by the first byte:
//  - raw bytes, decoded whole and again cut at points picked from the input
//    with small output limits: both must agree on the outcome, the body and
//    where the body ended, and the decoder may never hold input back except
//    at its output limit;
//  - a body and a recipe, encoded here in valid chunked form (leading zeros,
//    either letter case, white space, extensions, bare LF line ends,
//    trailers) with bytes of a next request behind it: the decoder must
//    give the body back and stop right after the encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Random;
using notesd::fuzz::Reader;
using notesd::http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

struct Outcome {
  Status status = Status::kNeedMore;
  std::string body;
  std::size_t consumed = 0;
};

Outcome decodeWhole(std::string_view encoded) {
  const notesd::fuzz::Exact exact(encoded);
  std::string_view in = exact.view();
  ChunkedDecoder decoder;
  Outcome outcome;
  outcome.status = decoder.feed(in, outcome.body, kUnlimited);
  outcome.consumed = encoded.size() - in.size();
  check(outcome.status != Status::kNeedMore || in.empty(), "unlimited feed held input back");
  return outcome;
}

// Feeds pieces of random size, each in a buffer of its exact size, asking
// for a random number of body bytes per call.
Outcome decodePieces(std::string_view encoded, Random& random) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::size_t offset = 0;
  while (offset < encoded.size() && outcome.status == Status::kNeedMore) {
    const std::size_t length =
        1 + random.below(std::min<std::size_t>(encoded.size() - offset, 300));
    const notesd::fuzz::Exact piece(encoded.substr(offset, length));
    std::string_view in = piece.view();
    while (outcome.status == Status::kNeedMore && !in.empty()) {
      const std::size_t max_out = random.below(4) == 0 ? kUnlimited : random.below(70);
      const std::size_t had = outcome.body.size();
      const std::size_t left = in.size();
      outcome.status = decoder.feed(in, outcome.body, max_out);
      const std::size_t produced = outcome.body.size() - had;
      check(produced <= max_out, "more body bytes than asked for");
      if (outcome.status == Status::kNeedMore && !in.empty()) {
        check(produced == max_out, "input held back below the output limit");
      }
      check(outcome.status != Status::kNeedMore || in.size() < left || max_out == 0, "no progress");
    }
    offset += length - in.size();
  }
  outcome.consumed = offset;

  // The outcome is final.
  std::string_view more = "0\r\n\r\n";
  std::string ignored;
  if (outcome.status != Status::kNeedMore) {
    check(decoder.feed(more, ignored, kUnlimited) == outcome.status, "a final outcome changed");
    check(more.size() == 5 && ignored.empty(), "input taken after the end");
  }
  check(decoder.done() == (outcome.status == Status::kDone), "done() disagrees");
  return outcome;
}

void checkSame(const Outcome& whole, const Outcome& pieces) {
  check(whole.status == pieces.status, "cutting the input changes the outcome");
  if (whole.status == Status::kError) return;
  check(whole.body == pieces.body, "cutting the input changes the body");
  if (whole.status == Status::kDone) {
    check(whole.consumed == pieces.consumed, "cutting the input moves the end");
  }
}

void appendHex(std::string& out, std::uint64_t value, bool upper, std::size_t zeros) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  out.append(zeros, '0').append(text);
}

// A size line's tail as the recipe byte says: white space, an extension,
// CRLF or a bare LF.
void appendLineTail(std::string& out, std::uint8_t recipe) {
  if (recipe & 0x08) out += " \t";
  if (recipe & 0x10) out += (recipe & 0x40) ? ";q=\"a;b\"" : ";x";
  out += (recipe & 0x20) ? "\n" : "\r\n";
}

void checkEncoded(Reader& in) {
  std::string encoded, body;
  for (int chunks = 0; chunks < 1000; ++chunks) {
    const std::uint8_t size_byte = in.byte();
    const std::uint8_t recipe = in.byte();
    std::size_t size = size_byte;
    if (recipe & 0x80) size *= 7;
    const std::string_view data = in.take(size);
    if (data.empty()) break;
    appendHex(encoded, data.size(), recipe & 0x04, recipe & 0x03);
    appendLineTail(encoded, recipe);
    encoded.append(data).append("\r\n");
    body.append(data);
  }
  const std::uint8_t recipe = in.byte();
  appendHex(encoded, 0, false, recipe & 0x03);
  appendLineTail(encoded, recipe);
  if (recipe & 0x04) encoded += "X-Trailer: v\r\n";
  if (recipe & 0x80) encoded += "Y:\n";
  encoded += (recipe & 0x20) ? "\n" : "\r\n";
  const std::size_t length = encoded.size();
  encoded += "GET / HTTP/1.1\r\n";

  const Outcome whole = decodeWhole(encoded);
  check(whole.status == Status::kDone, "a valid encoding not decoded");
  check(whole.body == body, "a valid encoding decoded to another body");
  check(whole.consumed == length, "the end of a valid encoding missed");
  Random random(encoded);
  checkSame(whole, decodePieces(encoded, random));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in.byte() & 1) {
    checkEncoded(in);
    return 0;
  }
  const std::string_view encoded = in.rest();
  const Outcome whole = decodeWhole(encoded);
  Random random(encoded);
  checkSame(whole, decodePieces(encoded, random));
  return 0;
}
