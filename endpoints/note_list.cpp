#include "endpoints/note_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "base/utf8.h"

namespace notesd::endpoints {
namespace {

// What the encoder does at a byte.
enum EscapeClass : std::uint8_t {
  kCopy,      // printable ASCII and DEL: unchanged
  kShort,     // backslash and one letter
  kHex,       // \u00xx
  kNonAscii,  // 80-FF: copied when a well-formed sequence begins here
};

constexpr std::array<std::uint8_t, 256> makeClassTable() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x20 ? kHex : b < 0x80 ? kCopy : kNonAscii;
  }
  for (unsigned char b : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[b] = kShort;
  // Kept out of the text so it can be pasted into HTML safely.
  for (unsigned char b : {'<', '>', '&'}) table[b] = kHex;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClass = makeClassTable();

constexpr char shortEscapeLetter(unsigned char b) {
  switch (b) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return static_cast<char>(b);  // the quote and the backslash
  }
}

constexpr std::string_view kReplacement = "\\ufffd";

// Plain bytes are passed over many at a time: most note text is ASCII that
// goes out unchanged, and a block of it with none of the bytes the table
// sends elsewhere costs a few instructions instead of a lookup per byte.
// Sixteen at a time with SSE2 (every x86-64 has it), the last few of a
// field as part of the sixteen that end it; eight at a time as one word
// elsewhere and in fields shorter than sixteen.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The high bit of each zero byte of `v`. The lowest one set is always a
// zero byte; above it a borrow may mark a byte that is not.
constexpr std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; }

// The high bit of each byte of `word` that is not kCopy: below 0x20, from
// 0x80 up, or one of " \ < > &. Exact at the lowest one set (see zeroBytes;
// the same holds for the test of bytes below 0x20).
constexpr std::uint64_t notCopied(std::uint64_t word) {
  std::uint64_t marked = (word | ((word - kOnes * 0x20) & ~word)) & kHighBits;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) marked |= zeroBytes(word ^ (kOnes * b));
  return marked;
}

// The eight bytes at `p`, the first in the lowest byte of the word.
std::uint64_t loadWord(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

#if defined(__SSE2__)
// The five ASCII bytes the table sends elsewhere come in two pairs that
// differ in one bit, and the backslash: " and & (22, 26) are the bytes
// that give 26 with bit 2 set, < and > (3C, 3E) those that give 3E with
// bit 1 set. Three comparisons then find all five.
static_assert('"' == 0x22 && '&' == 0x26 && '<' == 0x3C && '>' == 0x3E);

// One bit for each of the 16 bytes at `p` that is not kCopy, the first
// byte's lowest. Signed, a byte from 0x80 up is below 0x20 as well.
unsigned notCopied16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote_or_amp =
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i marked =
      _mm_or_si128(_mm_or_si128(control_or_high, quote_or_amp), _mm_or_si128(angle, backslash));
  return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

// The first byte from `i` on that is not kCopy, or `end`.
std::size_t skipCopied(const unsigned char* s, std::size_t i, std::size_t end) {
#if defined(__SSE2__)
  for (; end - i >= 16; i += 16) {
    if (const unsigned marked = notCopied16(s + i)) {
      return i + static_cast<std::size_t>(std::countr_zero(marked));
    }
  }
  if (i < end && end >= 16) {
    // The last few bytes: the sixteen that end at `end`, of which those
    // before `i` (passed already) are shifted out.
    const unsigned marked = notCopied16(s + end - 16) >> (16 - (end - i));
    return marked != 0 ? i + static_cast<std::size_t>(std::countr_zero(marked)) : end;
  }
#endif
  for (; end - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    if (const std::uint64_t marked = notCopied(loadWord(s + i))) {
      return i + static_cast<std::size_t>(std::countr_zero(marked)) / 8;
    }
  }
  while (i < end && kClass[s[i]] == kCopy) ++i;
  return i;
}

}  // namespace

std::size_t appendJsonContent(std::string& out, std::string_view bytes, std::size_t from,
                              std::size_t budget) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t out_start = out.size();
  // Bytes that go out unchanged are copied in runs; `run` is where the
  // current run starts.
  std::size_t run = from;
  std::size_t i = from;
  // The budget is looked at between sequences, and every few kilobytes of
  // a long run.
  constexpr std::size_t kRunStep = 4096;
  while (i < n) {
    i = skipCopied(s, i, i + std::min(n - i, kRunStep));
    if (i == n) break;
    std::uint8_t cls = kClass[s[i]];
    if (cls == kCopy) {  // a step of the run ends here
      if (out.size() - out_start + (i - run) >= budget) break;
      continue;
    }
    const std::size_t length =
        cls == kNonAscii ? base::utf8SequenceLength(std::string_view(bytes.data() + i, n - i)) : 0;
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line in JavaScript.
    bool line_separator =
        length == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9);
    if (length != 0 && !line_separator) {
      i += length;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    unsigned char b = s[i];
    if (line_separator) {
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else if (cls == kShort) {
      out.push_back('\\');
      out.push_back(shortEscapeLetter(b));
      ++i;
    } else if (cls == kHex) {
      const char escape[] = {
          '\\', 'u', '0', '0', base::kLowerHexDigits[b >> 4], base::kLowerHexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
      ++i;
    } else {
      out.append(kReplacement);
      ++i;
    }
    run = i;
    if (out.size() - out_start >= budget) break;
  }
  out.append(bytes.data() + run, i - run);
  return i;
}

void appendJsonString(std::string& out, std::string_view bytes) {
  out.push_back('"');
  appendJsonContent(out, bytes, 0, SIZE_MAX);
  out.push_back('"');
}

NoteListPieces::NoteListPieces(std::size_t budget, Emit emit, std::string buffer)
    : budget_(budget), emit_(std::move(emit)), piece_(std::move(buffer)) {
  piece_.clear();
  // A listing of a few notes then grows its text without moving it.
  piece_.reserve(std::min(budget_, kFirstRoom));
}

std::size_t NoteListPieces::left() const { return budget_ - std::min(budget_, piece_.size()); }

void NoteListPieces::emitPiece() {
  emit_(piece_);
  piece_.clear();
  // A piece that was taken took its room along.
  if (piece_.capacity() < kFirstRoom) piece_.reserve(std::min(budget_, kFirstRoom));
}

void NoteListPieces::stepDone() {
  if (left() > 0) return;
  emitPiece();
}

void NoteListPieces::field(std::string_view bytes, std::string_view after) {
  std::size_t position = 0;
  do {
    position = appendJsonContent(piece_, bytes, position, left());
    if (position == bytes.size()) piece_.append(after);
    stepDone();
  } while (position < bytes.size());
}

bool NoteListPieces::fitsWhole(std::string_view id, std::string_view data) const {
  // Escaped, a byte takes at most six (\u00xx, \ufffd; \u2028 takes six for
  // three); the punctuation of a pair is eight at most: ,["",""]
  constexpr std::size_t kMostPerByte = 6;
  constexpr std::size_t kPunctuation = 8;
  return kPunctuation + kMostPerByte * (id.size() + data.size()) < left();
}

void NoteListPieces::add(std::string_view id, std::string_view data) {
  if (!opened_) {
    piece_.push_back('[');
    opened_ = true;
    stepDone();
  }
  if (fitsWhole(id, data)) {
    // No step of the pair can fill the piece, so written in one go it makes
    // the same pieces as step by step.
    piece_.append(any_ ? ",[\"" : "[\"");
    any_ = true;
    appendJsonContent(piece_, id, 0, SIZE_MAX);
    piece_.append("\",\"");
    appendJsonContent(piece_, data, 0, SIZE_MAX);
    piece_.append("\"]");
    return;
  }
  if (any_) piece_.push_back(',');
  any_ = true;
  piece_.append("[\"");
  stepDone();
  field(id, "\",\"");
  field(data, "\"]");
}

void NoteListPieces::finish() {
  if (!opened_) {
    piece_.push_back('[');
    opened_ = true;
    stepDone();
  }
  piece_.push_back(']');
  emit_(piece_);
  piece_.clear();
}

}  // namespace notesd::endpoints
