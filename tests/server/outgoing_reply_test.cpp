// A reply on its way out: the head and the body framed for the plan, and a
// body made of pieces, kept in memory or a temporary file, framed exactly as
// the same pieces streamed.
#include "server/outgoing_reply.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "handler/reply.h"
#include "server/spool.h"
#include "tests/support/temp_dir.h"

namespace notesd::server {
namespace {

using handler::Deferral;
using handler::kStreamPiece;
using handler::Reply;
using testing::TempDir;

// A reply with the connection's side of it.
struct Outgoing {
  Outgoing(bool head_only, SpoolBudget* budget) : outgoing(budget), reply(head_only, outgoing) {}
  OutgoingReply outgoing;
  Reply reply;
};

SpoolBudget::Room roomOf(std::size_t descriptors) {
  return [descriptors] { return descriptors; };
}

// Room beyond the file system's reserve, whatever the machine's disk holds.
SpoolBudget::DiskRoom plentyOfDisk() {
  return [] { return std::uint64_t{1} << 40; };
}

// All a reply puts on the wire for `plan`, with the Date line masked.
std::string wire(Outgoing& sent, bool http11, const http::ReplyPlan& plan) {
  std::string out;
  while (sent.outgoing.frame(sent.reply, plan, http11, out)) {
  }
  const std::size_t date = out.find("Date: ");
  if (date == std::string::npos) return out;
  std::string masked = out.substr(0, date + 6);
  masked.push_back('*');
  masked.append(out, date + 6 + 29);
  return masked;
}

// The pieces of a listing-like body: `count` pieces of `size` bytes.
std::vector<std::string> pieces(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
  return out;
}

// The chunked body of `parts`, pieces of kStreamPiece bytes, as a spooled
// reply frames them: the pieces that begin within the first MiB are one
// chunk, each later piece a chunk of its own; then the last chunk.
std::string framedInChunks(const std::vector<std::string>& parts) {
  std::string first;
  for (std::size_t i = 0; i < 16 && i < parts.size(); ++i) first += parts[i];
  std::string framed = "100000\r\n" + first + "\r\n";
  for (std::size_t i = 16; i < parts.size(); ++i) framed += "10000\r\n" + parts[i] + "\r\n";
  return framed + "0\r\n\r\n";
}

TEST(SpooledReply, FramesExactlyAsTheSamePiecesStreamed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"with a length", pieces(1, 40)},
      {"at the length's edge", pieces(2, 1024)},
      {"one chunk, over the memory", pieces(6, kStreamPiece)},
      {"first chunk then pieces", pieces(40, kStreamPiece)},
      {"odd sizes", pieces(23, 100'003)},
  };
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64), plentyOfDisk());
  for (const Case& c : cases) {
    for (const bool http11 : {true, false}) {
      for (const bool head : {false, true}) {
        std::string trace = c.name;
        trace.append(http11 ? " 1.1" : " 1.0").append(head ? " HEAD" : "");
        SCOPED_TRACE(trace);
        Outgoing streamed(head, nullptr);
        Outgoing spooled(head, &budget);
        for (Outgoing* sent : {&streamed, &spooled}) {
          sent->reply.setHeader("Content-Type", "text/json");
        }
        auto next = std::make_shared<std::size_t>(0);
        const std::vector<std::string>& parts = c.pieces;
        streamed.reply.writeStream([next, &parts](std::string& out, std::size_t) {
          out += parts[(*next)++];
          return *next < parts.size();
        });
        spooled.reply.whenRoomToSpool([&parts](Reply& body) {
          for (const std::string& part : parts) body.writePiece(part);
          body.endPieces();
        });
        ASSERT_EQ(spooled.reply.deferral(), nullptr);
        const bool length = streamed.outgoing.sendsLength(streamed.reply);
        EXPECT_EQ(spooled.outgoing.sendsLength(spooled.reply), length);
        http::ReplyPlan plan;
        plan.chunked = http11 && !length;
        plan.close = !http11;
        EXPECT_EQ(wire(spooled, http11, plan), wire(streamed, http11, plan));
      }
    }
  }
  EXPECT_EQ(budget.places(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
}

// A body that fits in memory needs no place; one that grows into a file
// while no place is to be had goes on in memory when it is small, and is
// otherwise dropped, deferred, and made afresh once a place is granted.
TEST(SpooledReply, WaitsDeferredForAPlaceOnlyWhenItNeedsAFile) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(1), plentyOfDisk());
  ASSERT_TRUE(budget.enter([] {}));  // the one place there is room for
  http::ReplyPlan plan;
  Outgoing small(false, &budget);
  small.reply.whenRoomToSpool([](Reply& body) {
    body.writePiece("[]");
    body.endPieces();
  });
  EXPECT_EQ(small.reply.deferral(), nullptr);
  EXPECT_NE(wire(small, true, plan).find("Content-Length: 2\r\n"), std::string::npos);

  const std::vector<std::string> held_parts = pieces(6, kStreamPiece);
  Outgoing held(false, &budget);
  held.reply.whenRoomToSpool([&](Reply& body) {
    for (const std::string& part : held_parts) body.writePiece(part);
    body.endPieces();
  });
  EXPECT_EQ(held.reply.deferral(), nullptr);
  EXPECT_EQ(budget.heldInMemory(), 6 * kStreamPiece - kSpoolMemory);
  plan.chunked = true;
  std::string held_body;
  for (const std::string& part : held_parts) held_body += part;
  const std::string held_sent = wire(held, true, plan);
  EXPECT_EQ(held_sent.substr(held_sent.find("\r\n\r\n") + 4),
            "60000\r\n" + held_body + "\r\n0\r\n\r\n");
  EXPECT_EQ(budget.heldInMemory(), 0u);  // given back once sent

  int made = 0;
  std::size_t written = 0;
  const std::vector<std::string> parts = pieces(20, kStreamPiece);
  Outgoing big(false, &budget);
  big.reply.whenRoomToSpool([&](Reply& body) {
    ++made;
    written = 0;
    for (const std::string& part : parts) {
      ++written;
      body.writePiece(part);
    }
    body.endPieces();
  });
  ASSERT_NE(big.reply.deferral(), nullptr);
  EXPECT_FALSE(big.reply.deferral()->completed());
  EXPECT_EQ(made, 1);
  // Cut short at the piece that found no room: the rest is not made in vain.
  EXPECT_LT(written, parts.size());
  budget.leave();
  ASSERT_TRUE(big.reply.deferral()->completed());
  Deferral::Finish finish = big.reply.deferral()->takeFinish();
  finish(big.reply);
  EXPECT_EQ(made, 2);
  const std::string sent = wire(big, true, plan);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), framedInChunks(parts));
  EXPECT_EQ(budget.places(), 0u);
}

// Under a budget that hands long bodies off (the server's), a body that
// stays in memory is made at once; one that grows past memory is dropped
// before it takes a place or a file, and the reply waits on a deferral that
// is complete already, whose finish (run by a producer) makes it afresh.
TEST(SpooledReply, HandsOffABodyThatGrowsPastMemory) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(8), plentyOfDisk());
  budget.handOffSpills(true);
  http::ReplyPlan plan;
  plan.chunked = true;
  for (const std::size_t count : {std::size_t{1}, kSpoolMemory / kStreamPiece}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> parts = pieces(count, kStreamPiece);
    Outgoing fits(false, &budget);
    fits.reply.whenRoomToSpool([&](Reply& body) {
      for (const std::string& part : parts) body.writePiece(part);
      body.endPieces();
    });
    EXPECT_EQ(fits.reply.deferral(), nullptr);
    EXPECT_FALSE(fits.outgoing.bodyToMake());
  }

  int made = 0;
  const std::vector<std::string> parts = pieces(20, kStreamPiece);
  Outgoing big(false, &budget);
  big.reply.whenRoomToSpool([&](Reply& body) {
    ++made;
    for (const std::string& part : parts) body.writePiece(part);
    body.endPieces();
  });
  ASSERT_NE(big.reply.deferral(), nullptr);
  EXPECT_TRUE(big.reply.deferral()->completed());
  EXPECT_TRUE(big.outgoing.bodyToMake());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(budget.places(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
  Deferral::Finish finish = big.reply.deferral()->takeFinish();
  finish(big.reply);
  EXPECT_FALSE(big.outgoing.bodyToMake());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(budget.places(), 1u);  // its file's, until it is sent
  const std::string sent = wire(big, true, plan);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), framedInChunks(parts));
  EXPECT_EQ(budget.places(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
}

}  // namespace
// The handler's headers go out ordered by name, whatever order they were set
// in; the lines the server adds follow them.
TEST(OutgoingHead, HandlerHeadersGoOutByName) {
  struct Case {
    const char* name;
    std::vector<const char*> set;  // header names, in the order set
    const char* expected;          // their lines on the wire
  } cases[] = {
      {"one", {"Content-Type"}, "Content-Type: v\r\n"},
      {"in order", {"A-One", "B-Two"}, "A-One: v\r\nB-Two: v\r\n"},
      {"reversed", {"Zed", "Mid", "Alpha"}, "Alpha: v\r\nMid: v\r\nZed: v\r\n"},
      {"mixed",
       {"X-C", "X-A", "Content-Type", "X-B"},
       "Content-Type: v\r\nX-A: v\r\nX-B: v\r\nX-C: v\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outgoing sent(false, nullptr);
    for (const char* name : c.set) sent.reply.setHeader(name, "v");
    sent.reply.write("x");
    const std::string out = wire(sent, true, http::ReplyPlan{});
    const std::size_t start = out.find("\r\n") + 2;
    EXPECT_EQ(out.substr(start, out.find("Date: ") - start), c.expected);
  }
}

}  // namespace notesd::server
