// The reply decision on tables: what the request asked, what the handler
// set and where the body stands, against close / framing / Connection header.
#include "server/reply_plan.h"

#include <gtest/gtest.h>

namespace notesd::server {
namespace {

// Set field by field: g++ 12 reports every designated initializer that leaves
// out the std::optional member, though it has its default.
ReplyFacts http11() {
  // Every row of both tables starts from this value, directly or through http10() and unread().
  // Fields not set here keep the defaults of ReplyFacts, so a changed default shifts all the rows.
  ReplyFacts facts;
  facts.has_length = true;
  return facts;
}

// Built on http11(), so has_length stays true; a 1.0 row about a missing length has to clear it.
ReplyFacts http10(bool keep_alive) {
  ReplyFacts facts = http11();
  facts.http11 = false;
  facts.request_keep_alive = keep_alive;
  return facts;
}

// The facts come by value, so the change edits a copy and the result can stand directly in a table
// row.
template <typename Change>
ReplyFacts with(ReplyFacts facts, Change change) {
  change(facts);
  return facts;
}

// The settled value is written by hand, not taken from settleBody(), so a row may pair facts with
// an outcome they would not give: http11() stands here with kClose, while settleBody() returns
// kNone for it.
TEST(ReplyPlan, CloseFramingAndConnectionHeader) {
  struct Case {
    const char* name;
    ReplyFacts facts;
    BodySettle settled;
    // Filled by position: true, false, true means close, not chunked, handler's Connection
    // dropped. Swapped values would still compile.
    bool close, chunked, drop_handler;
    // Empty means the server adds no Connection header of its own; the handler's may still go out
    // when drop_handler is false.
    std::string_view server_connection;
  };
  const Case cases[] = {
      {"1.1 with a length stays open", http11(), BodySettle::kNone, false, false, false, ""},
      {"1.1 without a length is chunked", with(http11(), [](auto& f) { f.has_length = false; }),
       BodySettle::kNone, false, true, false, ""},
      {"1.1 asking to close", with(http11(), [](auto& f) { f.request_close = true; }),
       BodySettle::kNone, true, false, true, "close"},
      {"1.0 without keep-alive closes silently", http10(false), BodySettle::kNone, true, false,
       true, ""},
      {"1.0 keep-alive with a length", http10(true), BodySettle::kNone, false, false, false,
       "keep-alive"},
      {"1.0 keep-alive without a length ends with the connection",
       with(http10(true), [](auto& f) { f.has_length = false; }), BodySettle::kNone, true, false,
       true, ""},
      {"1.0 keep-alive HEAD needs no length",
       with(http10(true),
            [](auto& f) {
              // Without a length alone this would close, as in the row before the last; head_only
              // tips it back, because a HEAD reply has no body whose end must be marked.
              f.has_length = false;
              f.head_only = true;
            }),
       BodySettle::kNone, false, false, false, "keep-alive"},
      {"1.0 keep-alive, the handler's own Connection",
       with(http10(true), [](auto& f) { f.handler_connection = "keep-alive"; }), BodySettle::kNone,
       false, false, false, ""},
      {"the handler closes", with(http11(), [](auto& f) { f.handler_connection = "close"; }),
       BodySettle::kNone, true, false, false, ""},
      {"a handler token close is kept when closing for another reason",
       with(http11(),
            [](auto& f) {
              // The token does not close by itself, as the next row shows, so request_close
              // supplies the reason. The token only spares the server its own "close" header.
              f.handler_connection = "x, close";
              f.request_close = true;
            }),
       BodySettle::kNone, true, false, false, ""},
      {"a handler token close alone does not close",
       with(http11(), [](auto& f) { f.handler_connection = "x, close"; }), BodySettle::kNone, false,
       false, false, ""},
      {"the server forces a close", with(http11(), [](auto& f) { f.forced_close = true; }),
       BodySettle::kNone, true, false, true, "close"},
      {"an unreadable body closes", http11(), BodySettle::kClose, true, false, true, "close"},
      {"too big a body closes and says so, over the handler's header",
       with(http11(), [](auto& f) { f.handler_connection = "keep-alive"; }), BodySettle::kTooBig,
       true, false, true, "close"},
      {"too big on 1.0 says so too", http10(true), BodySettle::kTooBig, true, false, true, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyPlan plan = planReply(c.facts, c.settled);
    EXPECT_EQ(plan.close, c.close);
    EXPECT_EQ(plan.chunked, c.chunked);
    EXPECT_EQ(plan.drop_handler_connection, c.drop_handler);
    EXPECT_EQ(plan.server_connection, c.server_connection);
  }
}

TEST(ReplyPlan, WhatBecomesOfAnUnreadBody) {
  // The change runs last, so a row can overwrite the 10 bytes set here, for instance with -1 when
  // the length of the rest is not known.
  auto unread = [](auto change) {
    ReplyFacts f = http11();
    f.body_at_end = false;
    f.body_known_remaining = 10;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    ReplyFacts facts;
    BodySettle expected;
  };
  // The drain limit is inclusive: kMaxDrainedBody bytes still drain, one more gives kTooBig.
  const Case cases[] = {
      {"read to its end", http11(), BodySettle::kNone},
      {"a small rest is drained", unread([](auto&) {}), BodySettle::kDrain},
      {"a chunked rest is drained", unread([](auto& f) { f.body_known_remaining = -1; }),
       BodySettle::kDrain},
      {"a rest of exactly the drain limit is drained",
       unread([](auto& f) { f.body_known_remaining = kMaxDrainedBody; }), BodySettle::kDrain},
      {"one byte more is too big",
       unread([](auto& f) { f.body_known_remaining = kMaxDrainedBody + 1; }), BodySettle::kTooBig},
      {"the client still waits for 100 Continue",
       unread([](auto& f) { f.expects_continue = true; }), BodySettle::kClose},
      {"a failed body", unread([](auto& f) { f.body_failed = true; }), BodySettle::kClose},
      {"a connection about to close is not drained",
       unread([](auto& f) { f.request_close = true; }), BodySettle::kNone},
      {"nor is a 1.0 one without keep-alive", unread([](auto& f) {
         // body_failed alone gives kClose, as above. Expecting kNone here shows that a connection
         // closing anyway takes precedence over the failure.
         f.http11 = false;
         f.body_failed = true;
       }),
       BodySettle::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the choice is checked, no body is read; planReply() takes this value as its second
    // argument.
    EXPECT_EQ(settleBody(c.facts), c.expected);
  }
}

}  // namespace
}  // namespace notesd::server
