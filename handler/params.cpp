#include "handler/params.h"

#include "http/form.h"

namespace notesd::handler {
namespace {

// Calls `visit` with each usable piece of the body, then of the query, until
// it answers true; false when none did.
template <typename Visit>
bool eachPiece(const std::optional<std::string_view>& body, std::string_view query, Visit visit) {
  for (std::string_view text : {body.value_or(std::string_view()), query}) {
    http::FormPiece piece;
    // Each call moves `text` forward; it is a copy of the view, so body_ and query_ stay whole for
    // the next lookup.
    while (http::nextFormPiece(text, piece)) {
      if (piece.usable && visit(piece)) return true;
    }
  }
  return false;
}

bool allUsable(std::string_view text) {
  http::FormPiece piece;
  while (http::nextFormPiece(text, piece)) {
    if (!piece.usable) return false;
  }
  return true;
}

}  // namespace

Params::Params(std::optional<std::string_view> body, std::string_view query)
    : body_(body), query_(query) {
  whole_ = allUsable(body_.value_or(std::string_view())) && allUsable(query_);
}

bool Params::has(std::string_view name) const {
  return eachPiece(body_, query_, [name](const http::FormPiece& piece) {
    return http::decodesTo(piece.raw_name, name);
  });
}

std::string_view Params::value(std::string_view name) const {
  for (const auto& [known, value] : decoded_) {
    if (known == name) return value;
  }
  std::optional<std::string_view> raw;
  eachPiece(body_, query_, [&](const http::FormPiece& piece) {
    if (!http::decodesTo(piece.raw_name, name)) return false;
    raw = piece.raw_value;
    return true;
  });
  if (!raw) return {};
  // A value with nothing to decode is its own text, which outlives us.
  if (raw->find_first_of("%+") == std::string_view::npos) return *raw;
  decoded_.emplace_front(std::string(name), http::formDecode(*raw));
  return decoded_.front().second;
}

Params::Map Params::map() const {
  Map all;
  eachPiece(body_, query_, [&](const http::FormPiece& piece) {
    all[http::formDecode(piece.raw_name)].push_back(http::formDecode(piece.raw_value));
    // False keeps the walk going, so a=1 in the body and a=2 in the query give a both values, 1
    // then 2.
    return false;
  });
  return all;
}

}  // namespace notesd::handler
