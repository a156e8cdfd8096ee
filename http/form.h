// URL-encoded forms: walking a query or a form body piece by piece, and
// deciding from a Content-Type whether a body is such a form. Pure functions
// over the bytes they are given, which the pieces view; nothing is copied.
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace notesd::http {

// One piece of a form text, cut at its first "=" (no "=": the empty value;
// a leading "=": the empty name), both still encoded.
struct FormPiece {
  std::string_view raw_name;
  std::string_view raw_value;
  // False when the piece is dropped: it holds ";" anywhere, or a "%" without
  // two hex digits after it.
  bool usable = true;
};

// Cuts the next piece off the front of `text` (pieces are separated by "&";
// empty ones are skipped). False when no piece is left.
bool nextFormPiece(std::string_view& text, FormPiece& piece);

// True when `raw`, decoded ("+" is a space, "%" and two hex digits that
// byte), equals `decoded`. `raw` must have valid escapes.
bool decodesTo(std::string_view raw, std::string_view decoded);

// `raw` decoded by the same rule; `raw` must have valid escapes.
std::string formDecode(std::string_view raw);

// True when `content_type` (the first Content-Type value; empty when absent)
// names application/x-www-form-urlencoded, in any letter case and with white
// space around it, and its parameters repeat no name (in any letter case).
// Parameters are read up to the first malformed one, which by itself does not
// spoil the match.
bool isUrlEncodedForm(std::string_view content_type);

}  // namespace notesd::http
