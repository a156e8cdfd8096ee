// URL-encoded forms: splitting a query or a form body into name/value pairs,
// and deciding from a Content-Type whether a body is such a form. Pure
// functions over the bytes they are given; the pairs they produce are owned by
// the Params the caller passes in. Safe to call from any thread.
#pragma once

#include <string_view>

#include "server/params.h"

namespace notesd::server {

// Splits `text` at every "&" and appends each piece to `into` in order, as
// name and value cut at the first "=" (no "=": the empty value; a leading "=":
// the empty name). "+" decodes to a space and "%" with two hex digits to that
// byte. A piece holding ";" anywhere, or a "%" without two hex digits after
// it, is dropped whole; empty pieces are skipped. Returns false when a piece
// was dropped; every other piece has still been added.
bool splitForm(std::string_view text, Params& into);

// True when `content_type` (the first Content-Type value; empty when absent)
// names application/x-www-form-urlencoded, in any letter case and with white
// space around it, and its parameters repeat no name (in any letter case).
// Parameters are read up to the first malformed one, which by itself does not
// spoil the match.
bool isUrlEncodedForm(std::string_view content_type);

}  // namespace notesd::server
