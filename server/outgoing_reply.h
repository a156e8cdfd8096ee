// OutgoingReply: the connection's side of one reply on its way out. It keeps
// a body the handler makes of pieces (handler::PieceSpool) in a ReplySpool,
// memory then a temporary file, with the sizes of its chunks; and it frames
// the reply on the wire: status line, the handler's headers in name order,
// Date, Content-Length for bodies of at most 2,048 bytes (chunked above that
// on HTTP/1.1, close-delimited on HTTP/1.0), a detected Content-Type when
// the handler set none, then the body, whole or piece by piece as the client
// takes it.
// Belongs to one request on the connection's thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/reply.h"
#include "http/reply_plan.h"
#include "server/spool.h"
#include "server/worker_buffers.h"

namespace notesd::server {

class OutgoingReply final : public handler::PieceSpool {
 public:
  // `budget` is where a body that needs a temporary file takes its place
  // (null: such a body stays in memory). It outlives the reply. `socket`:
  // the connection's, which the budget may close when the client stalls
  // while others wait for room (-1: none).
  explicit OutgoingReply(SpoolBudget* budget, int socket = -1) : budget_(budget), socket_(socket) {}
  OutgoingReply(const OutgoingReply&) = delete;
  OutgoingReply& operator=(const OutgoingReply&) = delete;

  // handler::PieceSpool, for the reply's whenRoomToSpool, writePiece and
  // endPieces.
  void spool(handler::Reply& reply, handler::PieceMaker& make) override;
  void add(std::string_view piece) override;
  void take(std::string& piece) override;
  // The lent spare text (see lendSpare), or an empty one.
  std::string pieceBuffer() override;

  // The driving worker's spare text (WorkerBuffers), or none: a small body
  // framed leaves its buffer there, and the next listing is made in it.
  // Lent by the connection for the time a worker drives it.
  void lendSpare(std::string* spare) { spare_ = spare; }
  void end(handler::Reply& reply) override;

  // Whether the reply is deferred until its body is made (it was too long
  // to make on a worker, or waits for room): the deferral's completion
  // makes it, and that belongs on a producer thread.
  bool bodyToMake() const { return body_to_make_; }

  // Whether `reply` goes out with its length: set by the handler, or its
  // body known and small. Once the handler has returned.
  bool sendsLength(const handler::Reply& reply) const;

  // Appends the next framed bytes of `reply` for `plan` to `out`: the first
  // call the head and the body held so far (whole, or chunk by chunk), each
  // later call the next piece of a streamed or spooled body, with the last
  // chunk when it ends. False when nothing more is to come. `http11` picks
  // the version of the status line. Throws std::runtime_error when a
  // spooled body cannot be read back.
  bool frame(handler::Reply& reply, const http::ReplyPlan& plan, bool http11, std::string& out);

 private:
  // Room for what the first frame() appends, so the reply is made in one
  // buffer without moving it.
  std::size_t firstFrameSize(const handler::Reply& reply) const;
  void appendHead(handler::Reply& reply, const http::ReplyPlan& plan, bool http11,
                  std::string& out) const;
  void appendHeldBody(handler::Reply& reply, const http::ReplyPlan& plan, std::string& out);
  // Keeps the buffer of a framed body as the spare when it has more room
  // than the spare; frees the other.
  void keepAsSpare(std::string& body);
  bool appendNext(handler::Reply& reply, const http::ReplyPlan& plan, std::string& out);
  bool appendSpooled(const http::ReplyPlan& plan, std::string& out);
  // Makes the body with `make` and what `grant` gave it. When the body
  // finds no room, `make` is cut short (stopOn) and the wait answered, with
  // what was made gone. `hand_off`: a body past memory is not made here
  // (see ReplySpool), and the wait says so.
  std::optional<SpoolWait> makeBody(handler::Reply& reply, SpoolGrant grant,
                                    const handler::Deferral::Finish& make, bool hand_off);
  // Makes the body with what `grant` gave it; when it finds no room after
  // all, waits again, before those who wait (`waited`) or behind them.
  void makeGranted(handler::Reply& reply, const std::shared_ptr<handler::Deferral::Finish>& make,
                   SpoolGrant grant, bool waited = true);
  // Defers `reply` until a place and `need` bytes of room are had, then
  // makes its body (at once when they are to be had now).
  void waitForRoom(handler::Reply& reply, std::shared_ptr<handler::Deferral::Finish> make,
                   std::uint64_t need, bool first);
  // A piece found no room: keeps the wait and cuts the maker short.
  void stopOn(std::optional<SpoolWait> wait);
  // Counts a piece of `size` bytes into the chunks; false for an empty one.
  bool countPiece(std::size_t size);

  SpoolBudget* budget_;
  int socket_;
  std::string* spare_ = nullptr;
  // A spooled body: its bytes, the sizes of its chunks, and how far it has
  // been sent (the chunk, and the bytes of it).
  std::optional<ReplySpool> spool_;
  // Kept by the piece that found no room, while the body is made.
  std::optional<SpoolWait> waits_;
  std::vector<std::uint64_t> chunks_;
  std::size_t send_chunk_ = 0;
  std::uint64_t sent_in_chunk_ = 0;
  std::uint64_t sent_ = 0;
  bool head_framed_ = false;
  bool body_to_make_ = false;
};

}  // namespace notesd::server
