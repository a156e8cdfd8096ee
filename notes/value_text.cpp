/*
 * Builds strings from doubles, column names and SQLite error parts. A finite double is first
 * printed in scientific form, and its exponent then decides whether that text is returned or its
 * digits are laid out again by plainText. Names are quoted by one pass over the bytes that tries a
 * named escape, then a hex escape, then a UTF-8 copy. The NULL scan error reuses that quoting for
 * its column name.
 */
#include "notes/value_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "base/hex.h"
#include "base/utf8.h"

namespace notesd::notes {
namespace {

// Longest shortest-form double in scientific notation is
// "-1.2345678901234567e-308": 24 characters.
constexpr std::size_t kRealBufferSize = 32;

// A decimal exponent in -4..5 is written plainly.
constexpr int kLowestPlainExponent = -4;
constexpr int kHighestPlainExponent = 5;

// Compared with the whole code, so an extended code such as 261, whose low byte is also 5, does
// not match.
constexpr int kBusyCode = 5;

// Lays out the digits of a value with decimal exponent `exponent` without
// an exponent part: "123456", "1.5", "0.0001".
std::string plainText(bool negative, std::string_view digits, int exponent) {
  // `digits` must hold bare digits, with no sign or point, the first standing at the place
  // 10^exponent.
  std::string text;
  if (negative) text.push_back('-');
  // Exponent -4 with digits "1" puts three zeros after the point: "0.0001".
  if (exponent < 0) {
    text.append("0.");
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text.append(digits);
    return text;
  }
  // Number of digits before the point. Digits "15" with exponent 5 give whole = 6, so four zeros
  // are added: "150000".
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    text.append(digits);
    text.append(whole - digits.size(), '0');
    return text;
  }
  // Digits "12345" with exponent 1 give whole = 2 and split into "12.345".
  text.append(digits.substr(0, whole));
  text.push_back('.');
  text.append(digits.substr(whole));
  return text;
}

// Takes an unsigned byte so that the shift yields an index of 0 to 15 even for bytes from 0x80 up.
void appendHexEscape(std::string& text, unsigned char byte) {
  text.append("\\x");
  text.push_back(base::kLowerHexDigits[byte >> 4]);
  text.push_back(base::kLowerHexDigits[byte & 0x0F]);
}

// The escape for a single-byte character, or an empty view when it is
// written as itself.
std::string_view namedEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

}  // namespace

std::string realText(double value) {
  // These must return first: the split below relies on an 'e' followed by an exponent, which
  // neither has.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  char buffer[kRealBufferSize];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));

  // scientific is "[-]d[.ddd]e±XX"; the digits and exponent decide the form.
  const std::size_t e_at = scientific.find('e');
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e_at + 1);
  // from_chars takes no leading '+'.
  const std::string_view exponent_digits =
      exponent_text.front() == '+' ? exponent_text.substr(1) : exponent_text;
  std::from_chars(exponent_digits.data(), exponent_digits.data() + exponent_digits.size(),
                  exponent);
  if (exponent < kLowestPlainExponent || exponent > kHighestPlainExponent) {
    return std::string(scientific);
  }

  // For -150 the text is "-1.5e+02": the sign is taken off, the digits become "15", and exponent 2
  // lays them out as "-150".
  std::string_view mantissa = scientific.substr(0, e_at);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  return plainText(negative, digits, exponent);
}

std::string quotedName(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text.push_back('"');
  while (!name.empty()) {
    const auto byte = static_cast<unsigned char>(name.front());
    // Comes before the control-byte test, which would otherwise write a newline as \x0a instead of
    // \n.
    if (const std::string_view escape = namedEscape(byte); !escape.empty()) {
      text.append(escape);
      name.remove_prefix(1);
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      appendHexEscape(text, byte);
      name.remove_prefix(1);
      continue;
    }
    const std::size_t length = base::utf8SequenceLength(name);
    // Only one byte is escaped before decoding resumes, so a broken sequence does not swallow the
    // valid character after it: 0xC3 followed by "(" gives \xc3(.
    if (length == 0) {
      appendHexEscape(text, byte);
      name.remove_prefix(1);
      continue;
    }
    text.append(name.substr(0, length));
    name.remove_prefix(length);
  }
  text.push_back('"');
  return text;
}

std::string sqliteErrorText(std::string_view generic, std::string_view message, int code) {
  std::string text(generic);
  // A message equal to the generic text is left out so that it does not appear twice.
  if (message != generic) {
    text.append(": ");
    text.append(message);
  }
  text.append(" (");
  text.append(std::to_string(code));
  text.push_back(')');
  if (code == kBusyCode) text.append(" (SQLITE_BUSY)");
  return text;
}

std::string nullScanErrorText(int column_index, std::string_view column_name) {
  std::string text = "sql: Scan error on column index ";
  text.append(std::to_string(column_index));
  text.append(", name ");
  text.append(quotedName(column_name));
  text.append(": converting NULL to string is unsupported");
  return text;
}

// The 3 is fixed in the text, so it must change together with the number of columns a listing
// reads.
std::string columnCountErrorText(int column_count) {
  std::string text = "sql: expected ";
  text.append(std::to_string(column_count));
  text.append(" destination arguments in Scan, not 3");
  return text;
}

}  // namespace notesd::notes
