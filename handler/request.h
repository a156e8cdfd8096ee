// Request: what a handler sees of one HTTP request: its parsed head and,
// once gathered, its parameters. A URL-encoded form body has already been
// read by the connection before the handler runs (so a slow body never
// holds a thread); the parameters are cut from it and from the query.
// Lives for one request on the connection's thread; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "handler/params.h"
#include "http/request_head.h"

namespace notesd::handler {

// Largest URL-encoded body that is parsed; a larger one gives no body values.
inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;

// True when gathering the request's parameters takes its body: a POST, PUT
// or PATCH (exactly so written) of a URL-encoded form.
bool takesFormBody(const http::RequestHead& head);

// A form body as the connection read it: the bytes (at most
// kMaxFormBody + 1 of them), and whether they are the whole body (false when
// the read stopped at the limit or failed).
struct FormBody {
  std::string text;
  bool whole = true;
};

class Request {
 public:
  // `form` is null when the request's body holds no form to gather.
  Request(const http::RequestHead& head, const FormBody* form) : head_(head), form_(form) {}

  const http::RequestHead& head() const { return head_; }
  std::string_view method() const { return head_.method; }

  // The parameter map, built on the first call and kept with the request.
  // Body values come first, then query values. A gathering failure (a dropped
  // piece, a body over 10 MiB, a failed read) is reported by gatheredWhole()
  // and ignored by every endpoint.
  const Params& params();
  bool gatheredWhole() {
    params();
    return gathered_whole_;
  }

 private:
  const http::RequestHead& head_;
  const FormBody* form_;
  std::optional<Params> params_;
  bool gathered_whole_ = true;
};

}  // namespace notesd::handler
