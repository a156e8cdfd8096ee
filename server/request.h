// Request: what a handler sees of one HTTP request: its parsed head, its body
// reader and, once gathered, its parameters. Lives for one request on the
// connection's thread; not thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "server/body_reader.h"
#include "server/params.h"
#include "server/request_head.h"

namespace notesd::server {

class Request {
 public:
  Request(const RequestHead& head, BodyReader& body, bool expects_continue)
      : head_(head), body_(body), expects_continue_(expects_continue) {}

  const RequestHead& head() const { return head_; }
  std::string_view method() const { return head_.method; }
  BodyReader& body() { return body_; }
  // The client sent "Expect: 100-continue" with a body we may read.
  bool expectsContinue() const { return expects_continue_; }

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
  const RequestHead& head_;
  BodyReader& body_;
  bool expects_continue_;
  std::optional<Params> params_;
  bool gathered_whole_ = true;
};

// Largest URL-encoded body that is parsed; a larger one gives no body values.
inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;

}  // namespace notesd::server
