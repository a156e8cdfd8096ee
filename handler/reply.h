// Reply: the writer a handler answers one request through. The handler sets
// a status and headers, then writes the body; the reply keeps what was
// written, and where the stream buffer cut it into chunks, until the
// handler returns. Putting it on the wire (status line, headers, length or
// chunks, a body too large for memory) is the connection's.
// Belongs to one request on the connection's thread; not thread-safe.
//
// A handler whose answer waits for something else (a commit) defers the
// reply: it takes a Resume and returns at once; the connection then waits
// without a thread, and when the Resume is completed (from any thread) the
// given function writes the reply on a worker, as if the handler had done
// so before returning.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace notesd::handler {

// The stream buffer a written body passes through: a body that never
// outgrows it is sent with a Content-Length.
inline constexpr std::size_t kReplyBuffer = 2048;
// A streamed body that ends within this much goes out as if written at once;
// a longer one goes out in pieces of about kStreamPiece bytes, each its own
// chunk, produced as the client takes them.
inline constexpr std::size_t kWholeStreamLimit = 1024 * 1024;
inline constexpr std::size_t kStreamPiece = 64 * 1024;

// Appends about `budget` more bytes of a body to `out`; false once the body
// is complete (the last bytes may come with that answer).
using BodySource = std::function<bool(std::string& out, std::size_t budget)>;

class Reply;

// The state a deferred reply shares between the handler's completion and
// the connection. Thread-safe: the completion and the connection may arrive
// in either order, from different threads.
class Deferral {
 public:
  using Finish = std::function<void(Reply&)>;

  // Set by the connection before the handler runs: wakes it once it has
  // parked and the completion is in. Runs on the completing thread.
  void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // The completion, once: keeps `finish`, and wakes the connection if it
  // parked already.
  void complete(Finish finish);
  // Whether complete() has been called (its `finish` then visible).
  bool completed() const { return completed_.load(std::memory_order_acquire); }
  // The connection's last touch before it parks without a thread: true
  // when the completion came in meanwhile, and the caller goes on itself.
  bool park() { return arrivals_.fetch_add(1, std::memory_order_acq_rel) == 1; }
  // The function given to complete(); once, after completed().
  Finish takeFinish() {
    Finish taken = std::move(finish_);
    finish_ = nullptr;
    return taken;
  }

 private:
  Finish finish_;
  std::function<void()> wake_;
  std::atomic<bool> completed_{false};
  // The completion and the parking connection each count one; the second
  // to arrive goes on with the reply.
  std::atomic<int> arrivals_{0};
};

// A handler's hold on a deferred reply. Copyable; completed exactly once.
class Resume {
 public:
  explicit Resume(std::shared_ptr<Deferral> state) : state_(std::move(state)) {}
  // Writes the reply through `finish` on a worker of the connection (an
  // exception from it is a fault of this request, as in a handler).
  void complete(Deferral::Finish finish) const { state_->complete(std::move(finish)); }

 private:
  std::shared_ptr<Deferral> state_;
};

// The function that makes a body of pieces (Reply::whenRoomToSpool), as the
// spool is handed it for one call: run in place, or kept for a later run.
class PieceMaker {
 public:
  virtual void run(Reply& reply) = 0;
  // Moves the function into one of its own, for a run after the spool's
  // call has returned; run() is not called on this one after.
  virtual Deferral::Finish keep() = 0;

 protected:
  ~PieceMaker() = default;
};

// Where a body made of pieces goes (Reply::whenRoomToSpool): the
// connection's, which keeps it in memory or a temporary file and frames it.
class PieceSpool {
 public:
  // Runs `make` over `reply` now; or, when its body must wait for room,
  // defers `reply` and runs `make` afresh (kept) on a worker once there is
  // some.
  virtual void spool(Reply& reply, PieceMaker& make) = 0;
  virtual void add(std::string_view piece) = 0;
  // As add, but may take the bytes out of `piece` instead of copying them.
  virtual void take(std::string& piece) { add(piece); }
  // An empty text to make the pieces in: one with room kept from an
  // earlier reply when there is one.
  virtual std::string pieceBuffer() { return {}; }
  // The pieces are complete; a small body is given to `reply` to keep as
  // write() keeps one.
  virtual void end(Reply& reply) = 0;

 protected:
  ~PieceSpool() = default;
};

class Reply {
 public:
  // What the handler wrote, as the connection takes it to frame it.
  struct Written {
    int status = 200;
    // In the order set, names canonical, one entry per name.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sizes of the pieces of `body` that have left the stream buffer, in
    // order; the rest of it is still in the buffer.
    std::vector<std::size_t> chunks;
    BodySource rest;  // the rest of a streamed body
  };

  // `pieces` takes a body made of pieces; it outlives the reply.
  Reply(bool head_only, PieceSpool& pieces) : head_only_(head_only), pieces_(pieces) {}

  // Takes effect only before the first byte of the body is written.
  void setStatus(int status);
  // Replaces every value of the header (name in any letter case).
  void setHeader(std::string_view name, std::string_view value);
  // First value of a header set by the handler, or nullptr.
  const std::string* header(std::string_view name) const;

  // Writes body bytes, buffered as a 2,048-byte stream buffer would: a
  // write that does not fit into an empty buffer is one chunk by itself.
  void write(std::string_view bytes);
  // As write(bytes), but takes the text: when nothing was written before,
  // it becomes the body as it stands, without a copy.
  void writeTaken(std::string bytes);
  // Writes a body produced piece by piece (a large listing): held whole
  // when it ends within kWholeStreamLimit, else sent as the client reads.
  void writeStream(BodySource source);

  // A body made piece by piece at once, as from one read of the store, and
  // framed exactly as writeStream frames the same pieces: the pieces that
  // begin within kWholeStreamLimit form the first chunk, each later piece
  // is a chunk of its own. The connection keeps it (memory, then a
  // temporary file), so its size costs no more memory than a bounded part
  // of it. `make` writes the pieces (writePiece) and ends them (endPieces);
  // it runs at once. Should the body grow into a file while the server has
  // no place for one, what it made is dropped, the reply is deferred, and
  // `make` runs again from the start on a worker once a place is had (so
  // `make` must be able to run twice). Nothing may be written before.
  // `make` is called as make(reply); it stays where it is while it runs at
  // once (a listing's captures cost no allocation), and is moved into a
  // Deferral::Finish only when the body must wait.
  template <typename Make>
  void whenRoomToSpool(Make make) {
    HeldMaker<Make> held(std::move(make));
    spoolPieces(held);
  }
  void writePiece(std::string_view piece);
  // As writePiece, but the bytes may be taken out of `piece` rather than
  // copied (it is left empty or as it was).
  void takePiece(std::string& piece);
  // An empty text to make the pieces in, with room when the connection
  // kept some (see PieceSpool::pieceBuffer).
  std::string pieceBuffer() { return pieces_.pieceBuffer(); }
  void endPieces();

  // Defers the reply (see Deferral): the handler returns without writing
  // it, and the Resume's completion writes it later.
  Resume defer();
  // Defers the reply to a deferral made beforehand (whose completion may
  // have come in already).
  void deferTo(std::shared_ptr<Deferral> deferral) { deferral_ = std::move(deferral); }
  // The deferral, once defer() has been called; null otherwise.
  const std::shared_ptr<Deferral>& deferral() const { return deferral_; }

  // Forces the connection to close after this reply.
  void closeAfterReply() { forced_close_ = true; }
  bool forcedClose() const { return forced_close_; }

  // For the connection, once the handler has returned.
  bool headOnly() const { return head_only_; }
  Written& written() { return written_; }
  const Written& written() const { return written_; }

 private:
  template <typename Make>
  class HeldMaker final : public PieceMaker {
   public:
    explicit HeldMaker(Make make) : make_(std::move(make)) {}
    void run(Reply& reply) override { make_(reply); }
    Deferral::Finish keep() override { return Deferral::Finish(std::move(make_)); }

   private:
    Make make_;
  };

  void spoolPieces(PieceMaker& make);

  Written written_;
  // Bytes at the end of written_.body still in the stream buffer.
  std::size_t buffered_ = 0;
  std::shared_ptr<Deferral> deferral_;
  bool body_started_ = false;
  bool head_only_;
  bool forced_close_ = false;
  PieceSpool& pieces_;
};

}  // namespace notesd::handler
