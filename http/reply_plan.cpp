#include "http/reply_plan.h"

#include "base/ascii.h"

namespace notesd::http {
namespace {

bool handlerSays(const ReplyFacts& facts, std::string_view exactly) {
  return facts.handler_connection && *facts.handler_connection == exactly;
}

// Whether the connection closes, as far as the request and the handler
// decide it before the body is looked at; `server_connection` gets the
// keep-alive answer an HTTP/1.0 client asked for.
bool closesBeforeBody(const ReplyFacts& facts, std::string_view* server_connection) {
  bool close = facts.forced_close || facts.request_close;
  if (!facts.http11) {
    if (facts.request_keep_alive && (facts.head_only || facts.has_length) && !close) {
      if (!facts.handler_connection && server_connection) *server_connection = "keep-alive";
    } else {
      close = true;
    }
  }
  return close || handlerSays(facts, "close");
}

}  // namespace

BodySettle settleBody(const ReplyFacts& facts) {
  if (facts.body_at_end) return BodySettle::kNone;
  // The client still waits for our go-ahead and will not send its body.
  if (facts.expects_continue) return BodySettle::kClose;
  // A connection about to close needs no draining.
  if (closesBeforeBody(facts, nullptr)) return BodySettle::kNone;
  if (facts.body_failed) return BodySettle::kClose;
  if (facts.body_known_remaining > static_cast<std::int64_t>(kMaxDrainedBody)) {
    return BodySettle::kTooBig;
  }
  return BodySettle::kDrain;
}

ReplyPlan planReply(const ReplyFacts& facts, BodySettle settled) {
  ReplyPlan plan;
  plan.close = closesBeforeBody(facts, &plan.server_connection);
  std::optional<std::string_view> handler_connection = facts.handler_connection;
  if (settled == BodySettle::kClose) plan.close = true;
  if (settled == BodySettle::kTooBig) {
    plan.close = true;
    plan.server_connection = "close";
    plan.drop_handler_connection = true;
    handler_connection.reset();
  }
  if (!facts.head_only && !facts.has_length) {
    if (facts.http11) {
      plan.chunked = true;
    } else {
      plan.close = true;  // an HTTP/1.0 body without a length ends with the connection
    }
  }
  if (plan.close && !(handler_connection && base::listHasToken(*handler_connection, "close"))) {
    plan.drop_handler_connection = true;
    if (facts.http11) plan.server_connection = "close";
  }
  if (plan.close && plan.server_connection == "keep-alive") plan.server_connection = {};
  return plan;
}

}  // namespace notesd::http
