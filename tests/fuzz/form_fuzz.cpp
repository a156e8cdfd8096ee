// Parameter gathering: the pairs of a form body and a query, checked against
// a plain reading of the rules (cut at "&", drop pieces with ";" or a bad
// escape, skip empty ones, cut at the first "=", decode "+" and "%xx", body
// values before query values) through every lookup Params offers; the
// decoding compare against decoding; and deciding from a Content-Type whether
// a body is a form, which may not depend on letter case and must refuse
// every other media type.
//
// Input: the body text, a NUL byte, the query, a NUL byte, the Content-Type.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/params.h"
#include "http/form.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Exact;
using notesd::http::decodesTo;
using notesd::http::formDecode;
using notesd::http::FormPiece;
using notesd::http::isUrlEncodedForm;
using notesd::http::nextFormPiece;
using notesd::handler::Params;
using Map = Params::Map;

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

bool referenceSplit(std::string_view text, Map& into) {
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
    into[name].push_back(std::move(value));
  }
  return whole;
}

// Every lookup of `params` against the reference map.
void checkLookups(const Params& params, const Map& want) {
  check(params.map() == want, "Params gives other pairs");
  for (const auto& [name, values] : want) {
    check(params.has(name), "a name given is absent");
    check(params.value(name) == values.front(), "value() is not the first value");
    check(params.value(name) == values.front(), "value() changes when asked again");
    const std::string other = name + "\x01";
    if (want.find(other) == want.end()) {
      check(!params.has(other) && params.value(other).empty(), "a name not given is present");
    }
  }
}

void checkParams(std::string_view body, std::string_view query) {
  Map body_pairs, query_pairs;
  const bool body_whole = referenceSplit(body, body_pairs);
  const bool query_whole = referenceSplit(query, query_pairs);

  const Exact query_bytes(query);
  const Params query_only(std::nullopt, query_bytes.view());
  check(query_only.whole() == query_whole, "whole() differs for the query");
  checkLookups(query_only, query_pairs);

  Map merged = body_pairs;
  for (const auto& [name, values] : query_pairs) {
    merged[name].insert(merged[name].end(), values.begin(), values.end());
  }
  const Exact body_bytes(body);
  const Params both(body_bytes.view(), query_bytes.view());
  check(both.whole() == (body_whole && query_whole), "whole() differs for body and query");
  checkLookups(both, merged);

  // Decoding and comparing with a decoding agree.
  std::string_view text = body_bytes.view();
  FormPiece piece;
  while (nextFormPiece(text, piece)) {
    if (!piece.usable) continue;
    for (std::string_view raw : {piece.raw_name, piece.raw_value}) {
      const std::string decoded = formDecode(raw);
      check(decodesTo(raw, decoded), "decodesTo refuses the decoding");
      check(!decodesTo(raw, decoded + " "), "decodesTo takes a longer text");
      if (!decoded.empty()) {
        check(!decodesTo(raw, decoded.substr(0, decoded.size() - 1)), "decodesTo takes a prefix");
        std::string changed = decoded;
        changed.back() = static_cast<char>(changed.back() ^ 1);
        check(!decodesTo(raw, changed), "decodesTo takes another text");
      }
    }
  }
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
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  const std::string_view body = input.substr(0, first);
  input.remove_prefix(first == std::string_view::npos ? input.size() : first + 1);
  const std::size_t second = input.find('\0');
  checkParams(body, input.substr(0, second));
  if (second != std::string_view::npos) checkContentType(input.substr(second + 1));
  return 0;
}
