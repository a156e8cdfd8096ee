// The note list text over pairs made from the input: the output must be
// well-formed UTF-8 and a JSON array of [id, text] string pairs with no white
// space, and a strict JSON decoder written here must get every text back with
// each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
// Escapes are checked too: used exactly where they must be (control bytes,
// the quote, the backslash, < > &, U+2028, U+2029, replaced bytes), in their
// short form where one exists, with lower-case hex digits. The text made
// piece by piece, with budgets picked from the input, must be the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "endpoints/note_list.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/note_list_model.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Exact;
using notesd::fuzz::Random;
using notesd::fuzz::Reader;

constexpr std::uint32_t kReplacement = 0xFFFD;

// One character of a text: its code point, and how it was written.
struct Char {
  std::uint32_t code;
  bool escaped = false;
  std::string_view written;  // the escape or the literal bytes
};

// The well-formed UTF-8 sequence at the start of `s`, by its bit patterns:
// its length (0 when none begins there) and code point. Overlong forms,
// surrogates and values past U+10FFFF are not well-formed.
std::size_t decodeUtf8(std::string_view s, std::uint32_t& code) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length;
  std::uint32_t minimum;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

// The characters a text must decode to.
std::vector<Char> expectedChars(std::string_view text) {
  std::vector<Char> out;
  while (!text.empty()) {
    std::uint32_t code = 0;
    std::size_t length = decodeUtf8(text, code);
    if (length == 0) {
      out.push_back({kReplacement, true, {}});
      text.remove_prefix(1);
    } else {
      out.push_back({code, false, {}});
      text.remove_prefix(length);
    }
  }
  return out;
}

bool mustEscape(std::uint32_t code) {
  return code < 0x20 || code == '"' || code == '\\' || code == '<' || code == '>' || code == '&' ||
         code == 0x2028 || code == 0x2029;
}

// The short escape letter of a code point, or 0 when it has none.
char shortEscape(std::uint32_t code) {
  switch (code) {
    case '"':
      return '"';
    case '\\':
      return '\\';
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
      return 0;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict RFC 8259 reader of exactly the shape the note list text has.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return text_.empty(); }

  bool take(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }

  bool peek(char c) const { return !text_.empty() && text_.front() == c; }

  // A string, its characters appended to `out`. False on anything RFC 8259
  // refuses, on a lone surrogate escape and on bytes that are not UTF-8.
  bool string(std::vector<Char>& out) {
    if (!take('"')) return false;
    for (;;) {
      if (text_.empty()) return false;
      const auto c = static_cast<unsigned char>(text_.front());
      if (c == '"') {
        text_.remove_prefix(1);
        return true;
      }
      if (c < 0x20) return false;  // raw control bytes are not JSON
      if (c != '\\') {
        std::uint32_t code = 0;
        std::size_t length = decodeUtf8(text_, code);
        check(length != 0, "output is not well-formed UTF-8");
        out.push_back({code, false, text_.substr(0, length)});
        text_.remove_prefix(length);
        continue;
      }
      if (!escape(out)) return false;
    }
  }

 private:
  bool escape(std::vector<Char>& out) {
    const std::string_view start = text_;
    if (text_.size() < 2) return false;
    const char letter = text_[1];
    text_.remove_prefix(2);
    std::uint32_t code = 0;
    switch (letter) {
      case '"':
      case '\\':
      case '/':
        code = static_cast<unsigned char>(letter);
        break;
      case 'b':
        code = '\b';
        break;
      case 'f':
        code = '\f';
        break;
      case 'n':
        code = '\n';
        break;
      case 'r':
        code = '\r';
        break;
      case 't':
        code = '\t';
        break;
      case 'u': {
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        break;
      }
      default:
        return false;
    }
    out.push_back({code, true, start.substr(0, start.size() - text_.size())});
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (text_.size() < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexValue(text_[i]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    text_.remove_prefix(4);
    return true;
  }

  std::string_view text_;
};

// Whether `got`, decoded from the output, is what `text` must give, and
// written as it must be.
void checkChars(std::string_view text, const std::vector<Char>& got) {
  const std::vector<Char> want = expectedChars(text);
  check(got.size() == want.size(), "decoded text has another length");
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Char& g = got[i];
    check(g.code == want[i].code, "decoded character differs");
    const bool escape = want[i].escaped || mustEscape(g.code);
    check(g.escaped == escape, "escape missing or needless");
    if (!escape) continue;
    static constexpr char kHex[] = "0123456789abcdef";
    if (char letter = shortEscape(g.code)) {
      check(g.written == std::string{'\\', letter}, "short escape expected");
    } else {
      const std::string form = {'\\',
                                'u',
                                kHex[(g.code >> 12) & 0xF],
                                kHex[(g.code >> 8) & 0xF],
                                kHex[(g.code >> 4) & 0xF],
                                kHex[g.code & 0xF]};
      check(g.written == form, "\\u escape not in lower-case hex");
    }
  }
}

// Pairs from the input: a count, then each text as a length byte and bytes;
// the last text takes what is left.
std::vector<notesd::testing::NotePair> pairsOf(std::string_view data) {
  Reader in(data);
  const std::size_t count = in.byte() % 5;
  std::vector<notesd::testing::NotePair> pairs(count);
  for (std::size_t i = 0; i < count; ++i) {
    pairs[i].id = std::string(in.take(in.byte()));
    const bool last = i + 1 == count;
    pairs[i].data = std::string(last ? in.take(in.rest().size()) : in.take(in.byte()));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<notesd::testing::NotePair> pairs = pairsOf(input);
  const std::string text = notesd::testing::noteListText(pairs);

  // The whole output is UTF-8 (the string reader checks each literal run).
  JsonReader json(text);
  check(json.take('['), "no opening bracket");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    check(i == 0 || json.take(','), "pairs not separated by a comma");
    std::vector<Char> id, note;
    check(json.take('['), "pair does not open with a bracket");
    check(json.string(id), "id is not a JSON string");
    check(json.take(','), "no comma inside a pair");
    check(json.string(note), "text is not a JSON string");
    check(json.take(']'), "pair does not close with a bracket");
    checkChars(pairs[i].id, id);
    checkChars(pairs[i].data, note);
  }
  check(json.take(']'), "no closing bracket");
  check(json.atEnd(), "bytes after the array");

  // The shared well-formedness check agrees with the bit-pattern decoder.
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::uint32_t code = 0;
    const Exact rest(input.substr(i, 4));
    check(notesd::base::utf8SequenceLength(rest.view()) == decodeUtf8(rest.view(), code),
          "utf8SequenceLength differs from the decoder");
  }

  // Piece by piece, as a large reply is sent, the bytes are the same.
  Random random(input);
  std::string pieces;
  notesd::testing::NoteListWriter writer(pairs);
  // Each call writes something, or at least moves on to the next field.
  std::size_t calls = 0;
  for (bool more = true; more; ++calls) {
    more = writer.next(pieces, 1 + random.below(40));
    check(pieces.size() <= text.size(), "writer wrote past the text");
    check(calls <= text.size() + 4 * pairs.size() + 4, "writer makes no progress");
  }
  check(pieces == text, "text written piece by piece differs");

  // Row by row, the pieces are cut exactly where the writer cuts them with
  // the same budget.
  {
    const std::size_t budget = 1 + random.below(40);
    std::vector<std::string> expected;
    notesd::testing::NoteListWriter cutter(pairs);
    for (bool more = true; more;) {
      std::string piece;
      more = cutter.next(piece, budget);
      expected.push_back(std::move(piece));
    }
    std::vector<std::string> made;
    notesd::endpoints::NoteListPieces rows(
        budget, [&](std::string_view piece) { made.emplace_back(piece); });
    for (const auto& pair : pairs) rows.add(pair.id, pair.data);
    rows.finish();
    check(made == expected, "pieces made row by row differ from the writer's");
  }
  for (const auto& pair : pairs) {
    const std::string_view field = pair.data;
    std::string whole;
    notesd::endpoints::appendJsonString(whole, field);
    std::string content;
    for (std::size_t from = 0; from < field.size();) {
      const std::size_t next =
          notesd::endpoints::appendJsonContent(content, field, from, 1 + random.below(20));
      check(next > from && next <= field.size(), "appendJsonContent made no progress");
      from = next;
    }
    check("\"" + content + "\"" == whole, "content written in pieces differs");
  }

  // appendJsonString appends to what the string already holds.
  const std::string_view raw = input.substr(0, 64);
  std::string alone;
  notesd::endpoints::appendJsonString(alone, Exact(raw).view());
  std::string behind = "[x";
  notesd::endpoints::appendJsonString(behind, Exact(raw).view());
  check(behind == "[x" + alone, "appendJsonString does not append");
  return 0;
}
