// The reply decision: from what the request asked, what the handler set and
// where the request body stands, whether the connection stays open, which
// Connection header goes out and how the body is framed. Pure functions with
// no I/O, so every rule can be checked on a table. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace notesd::server {

// An unread request body is drained up to this much before the reply (a
// rest of exactly this much keeps the connection); when more remains the
// connection is closed instead.
inline constexpr std::size_t kMaxDrainedBody = 256 * 1024;

struct ReplyFacts {
  bool http11 = true;               // the request was HTTP/1.1 (or later)
  bool head_only = false;           // HEAD: the reply has no body
  bool has_length = false;          // a Content-Length goes out with the reply
  bool request_close = false;       // the request's Connection holds "close"
  bool request_keep_alive = false;  // the request's Connection holds "keep-alive"
  // The handler's Connection header, when it set one.
  std::optional<std::string_view> handler_connection;
  // The client asked for "100 Continue" before sending its body.
  bool expects_continue = false;
  bool forced_close = false;  // the server itself closes after this reply
  // Where the request body stands once the handler has returned.
  bool body_at_end = true;
  bool body_failed = false;
  std::int64_t body_known_remaining = 0;  // -1 when chunked
};

// What becomes of the unread request body before the reply goes out.
enum class BodySettle {
  kNone,    // nothing unread, or nothing to do since the connection closes
  kClose,   // it cannot be read past: close after the reply
  kDrain,   // read and drop it (up to kMaxDrainedBody), then decide
  kTooBig,  // more than kMaxDrainedBody remains: close, saying so
};

// The first step: kDrain asks the caller to drain and call planReply with
// the outcome (kNone when the body ended, kTooBig when more remained, kClose
// when reading failed).
BodySettle settleBody(const ReplyFacts& facts);

struct ReplyPlan {
  bool close = false;    // close the connection after this reply
  bool chunked = false;  // frame the body with the chunked coding
  // The handler's Connection header is left out.
  bool drop_handler_connection = false;
  // The Connection header the server adds: "", "close" or "keep-alive".
  std::string_view server_connection;
};

// `settled` is settleBody's answer, or the drain's outcome after kDrain.
ReplyPlan planReply(const ReplyFacts& facts, BodySettle settled);

}  // namespace notesd::server
