#include "endpoints/note_list.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace notesd::endpoints {
namespace {

// What the encoder does at a byte. For a lead byte the class also gives the
// range its second byte must lie in, which is where overlong forms,
// surrogates and code points past U+10FFFF are refused.
enum ByteClass : std::uint8_t {
  kCopy,     // printable ASCII and DEL: unchanged
  kShort,    // backslash and one letter
  kHex,      // \u00xx
  kInvalid,  // no well-formed sequence begins here
  kLead2,    // C2-DF, then 80-BF
  kLead3E0,  // E0, then A0-BF
  kLead3,    // E1-EC and EE-EF, then 80-BF
  kLead3ED,  // ED, then 80-9F
  kLead4F0,  // F0, then 90-BF
  kLead4,    // F1-F3, then 80-BF
  kLead4F4,  // F4, then 80-8F
};

constexpr std::array<std::uint8_t, 256> makeClassTable() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    ByteClass c = kInvalid;
    if (b < 0x20) {
      c = kHex;
    } else if (b < 0x80) {
      c = kCopy;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = kLead2;
    } else if (b == 0xE0) {
      c = kLead3E0;
    } else if (b == 0xED) {
      c = kLead3ED;
    } else if (b >= 0xE1 && b <= 0xEF) {
      c = kLead3;
    } else if (b == 0xF0) {
      c = kLead4F0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      c = kLead4;
    } else if (b == 0xF4) {
      c = kLead4F4;
    }
    table[b] = c;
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

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

bool inRange(unsigned char b, unsigned char low, unsigned char high) {
  return b >= low && b <= high;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, whose lead
// byte has class `lead`; 0 when none begins there.
std::size_t sequenceLength(const unsigned char* s, std::size_t available, std::uint8_t lead) {
  std::size_t length = 4;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  switch (lead) {
    case kLead2:
      length = 2;
      break;
    case kLead3E0:
      length = 3;
      low = 0xA0;
      break;
    case kLead3:
      length = 3;
      break;
    case kLead3ED:
      length = 3;
      high = 0x9F;
      break;
    case kLead4F0:
      low = 0x90;
      break;
    case kLead4:
      break;
    case kLead4F4:
      high = 0x8F;
      break;
    default:
      return 0;
  }
  if (available < length || !inRange(s[1], low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(s[i], 0x80, 0xBF)) return 0;
  }
  return length;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  out.push_back('"');
  // Bytes that go out unchanged are copied in runs; `run` is where the
  // current run starts.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t cls = kClass[s[i]];
    if (cls == kCopy) {
      ++i;
      continue;
    }
    std::size_t length = cls >= kLead2 ? sequenceLength(s + i, n - i, cls) : 0;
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
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
      ++i;
    } else {
      out.append(kReplacement);
      ++i;
    }
    run = i;
  }
  if (n > run) out.append(bytes.data() + run, n - run);
  out.push_back('"');
}

std::string noteListText(const std::vector<notesd::notes::NotePair>& notes) {
  // Room for the text unescaped, its punctuation (["","",] is 8 bytes a
  // pair) and a little for escapes, so the common note needs one allocation.
  std::size_t size = 2;
  for (const auto& note : notes) size += note.id.size() + note.text.size() + 8;
  std::string out;
  out.reserve(size + size / 8);
  out.push_back('[');
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    appendJsonString(out, notes[i].id);
    out.push_back(',');
    appendJsonString(out, notes[i].text);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace notesd::endpoints
