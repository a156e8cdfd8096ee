// What a reply keeps of what the handler wrote: the status and headers as
// they stand when the body starts, the body with the chunks the 2,048-byte
// stream buffer cut, and the pieces of a spooled body handed on as made.
#include "handler/reply.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace notesd::handler {
namespace {

// Records what reaches the connection's side of a body made of pieces.
struct RecordedPieces final : PieceSpool {
  void spool(Reply& reply, PieceMaker& make) override {
    ++spooled;
    make.run(reply);
  }
  void add(std::string_view piece) override { pieces.emplace_back(piece); }
  void end(Reply&) override { ended = true; }

  int spooled = 0;
  std::vector<std::string> pieces;
  bool ended = false;
};

TEST(Reply, WritesAreCutAsTheStreamBufferCutsThem) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> chunks;  // what left the buffer, in order
  } cases[] = {
      {"nothing", {}, {}},
      {"within the buffer", {100, 1948}, {}},
      {"one write larger than the buffer", {5000}, {5000}},
      {"the buffer fills, the rest stays", {1000, 2000}, {2048}},
      {"a large write after a full buffer", {2048, 3000}, {2048, 3000}},
      {"two buffers and a rest", {1500, 1500, 1500}, {2048, 2048}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPieces pieces;
    Reply reply(false, pieces);
    std::string body;
    for (const std::size_t size : c.writes) {
      const std::string bytes(size, static_cast<char>('a' + body.size() % 26));
      reply.write(bytes);
      body += bytes;
    }
    EXPECT_EQ(reply.written().body, body);
    EXPECT_EQ(reply.written().chunks, c.chunks);
  }
}

TEST(Reply, TheHeadHoldsUntilTheBodyIsOnItsWay) {
  RecordedPieces pieces;
  Reply reply(false, pieces);
  reply.setHeader("content-type", "text/plain");
  reply.setHeader("X-A", "1");
  reply.setHeader("CONTENT-TYPE", "text/json");
  reply.setStatus(404);
  reply.write("small");
  // The first write fixes the status; headers go on until a chunk has left.
  reply.setStatus(500);
  reply.setHeader("X-B", "2");
  ASSERT_NE(reply.header("x-b"), nullptr);
  reply.write(std::string(4096, 'x'));
  reply.setHeader("X-C", "3");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-A", "1"}, {"Content-Type", "text/json"}, {"X-B", "2"}};
  EXPECT_EQ(reply.written().headers, headers);
  EXPECT_EQ(reply.written().status, 404);
  EXPECT_EQ(reply.header("X-C"), nullptr);
}

TEST(Reply, ASpooledBodyGoesToTheConnectionPieceByPiece) {
  RecordedPieces pieces;
  Reply reply(true, pieces);
  reply.whenRoomToSpool([](Reply& body) {
    body.writePiece("[");
    body.writePiece("]");
    body.endPieces();
  });
  reply.setStatus(500);
  EXPECT_EQ(pieces.spooled, 1);
  EXPECT_EQ(pieces.pieces, (std::vector<std::string>{"[", "]"}));
  EXPECT_TRUE(pieces.ended);
  EXPECT_EQ(reply.written().status, 200);
  EXPECT_TRUE(reply.written().body.empty());
}

}  // namespace
}  // namespace notesd::handler
