// Parameter gathering: splitting a query or form body into pairs, checked
// against a plain reading of the rules (cut at "&", drop pieces with ";" or a
// bad escape, skip empty ones, cut at the first "=", decode "+" and "%xx")
// and against splitting its two halves one after the other; and deciding
// from a Content-Type whether a body is a form, which may not depend on
// letter case and must refuse every other media type.
//
// Input: the form text, a NUL byte, then the Content-Type value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/form.h"
#include "server/params.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Exact;
using notesd::server::isUrlEncodedForm;
using notesd::server::Params;
using notesd::server::splitForm;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] != '%') {
      out += raw[i];
    } else if (i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool referenceSplit(std::string_view text, Params& into) {
  bool whole = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.find(';') != std::string_view::npos) {
      whole = false;
      continue;
    }
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name, value;
    const bool ok = decode(piece.substr(0, eq), name) &&
                    (eq == std::string_view::npos || decode(piece.substr(eq + 1), value));
    if (!ok) {
      whole = false;
      continue;
    }
    into.add(std::move(name), std::move(value));
  }
  return whole;
}

void checkSplit(std::string_view text) {
  Params got, want;
  const bool got_whole = splitForm(Exact(text).view(), got);
  check(got_whole == referenceSplit(text, want), "splitForm reports another outcome");
  check(got.map() == want.map(), "splitForm gives other pairs");
  for (const auto& [name, values] : got.map()) check(!values.empty(), "a name without values");

  // Pieces of "a&b" are those of a, then those of b.
  const std::size_t cut = text.find('&');
  if (cut == std::string_view::npos) return;
  Params halves;
  bool halves_whole = splitForm(Exact(text.substr(0, cut)).view(), halves);
  halves_whole = splitForm(Exact(text.substr(cut + 1)).view(), halves) && halves_whole;
  check(halves_whole == got_whole && halves.map() == got.map(), "split at an & differs");
}

char flipCase(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFormType(std::string_view media) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (media.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (lower(media[i]) != kForm[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view bytes) {
  while (!s.empty() && bytes.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && bytes.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

void checkContentType(std::string_view type) {
  const bool form = isUrlEncodedForm(Exact(type).view());
  std::string flipped(type);
  for (char& c : flipped) c = flipCase(c);
  check(isUrlEncodedForm(Exact(flipped).view()) == form, "letter case changes the decision");

  const std::string_view media = type.substr(0, type.find(';'));
  // Trimmed of every byte that could belong to white space, it must still
  // be the form type; trimmed of plain ASCII white space alone and with no
  // parameters, it must be accepted.
  if (form) check(equalsFormType(trim(media, " \t\n\v\f\r\xC2\x85\xA0")), "other type accepted");
  if (media.size() == type.size() && equalsFormType(trim(media, " \t\n\v\f\r"))) {
    check(form, "the form type refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  checkSplit(input.substr(0, nul));
  if (nul != std::string_view::npos) checkContentType(input.substr(nul + 1));
  return 0;
}
