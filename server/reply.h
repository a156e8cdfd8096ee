// Reply: the writer a handler answers one request through. The handler sets
// a status and headers, then writes the body; the reply keeps it until the
// handler returns, and the connection then frames it on the wire: status
// line, the handler's headers in name order, Date, Content-Length for bodies
// of at most 2,048 bytes (chunked above that on HTTP/1.1, close-delimited on
// HTTP/1.0), and a detected Content-Type when the handler set none.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/reply_plan.h"
#include "server/spool.h"

namespace notesd::server {

// Bodies up to this size are sent with a Content-Length.
inline constexpr std::size_t kReplyBuffer = 2048;
// A streamed body that ends within this much goes out as if written at once;
// a longer one goes out in pieces of about kStreamPiece bytes, each its own
// chunk, produced as the client takes them.
inline constexpr std::size_t kWholeStreamLimit = 1024 * 1024;
inline constexpr std::size_t kStreamPiece = 64 * 1024;

// Appends about `budget` more bytes of a body to `out`; false once the body
// is complete (the last bytes may come with that answer).
using BodySource = std::function<bool(std::string& out, std::size_t budget)>;

// "Content-Type" for "content-type": the first letter and every letter after
// a "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

// The type the body's first bytes suggest: "text/plain; charset=utf-8"
// unless they hold a byte that plain text never does.
std::string_view detectContentType(std::string_view body);

// The current time as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
// The text is made once a second per thread; appendHttpDate writes it
// without a string of its own.
std::string httpDate();
void appendHttpDate(std::string& out);

// Appends one chunk of the chunked coding: size in lower-case hex, CRLF,
// the data, CRLF. Empty data appends nothing (the last chunk is separate).
void appendChunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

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
  Finish takeFinish() { return std::move(finish_); }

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

class Reply {
 public:
  explicit Reply(bool head_only) : head_only_(head_only) {}

  // Takes effect only before the first byte of the body is written.
  void setStatus(int status);
  // Replaces every value of the header (name in any letter case).
  void setHeader(std::string_view name, std::string_view value);
  // First value of a header set by the handler, or nullptr.
  const std::string* header(std::string_view name) const;

  // Writes body bytes, buffered as a 2,048-byte stream buffer would: a
  // write that does not fit into an empty buffer is one chunk by itself.
  void write(std::string_view bytes);
  // Writes a body produced piece by piece (a large listing): held whole
  // when it ends within kWholeStreamLimit, else sent as the client reads.
  void writeStream(BodySource source);

  // A body made piece by piece at once, as from one read of the store, and
  // framed exactly as writeStream frames the same pieces: the pieces that
  // begin within kWholeStreamLimit form the first chunk, each later piece
  // is a chunk of its own. It is kept in a ReplySpool (memory, then a
  // temporary file), so its size costs no more memory than kSpoolMemory.
  // `make` writes the pieces (writePiece) and ends them (endPieces); it
  // runs at once. Should the body grow into a file while the server's spool
  // budget has no place for one, what it made is dropped, the reply is
  // deferred, and `make` runs again from the start on a worker once a place
  // is had (so `make` must be able to run twice). Nothing may be written
  // before.
  void whenRoomToSpool(Deferral::Finish make);
  void writePiece(std::string_view piece);
  void endPieces();
  // The budget whenRoomToSpool takes places from (set by the connection;
  // without one, a spooled body stays in memory).
  void useBudget(SpoolBudget* budget) { budget_ = budget; }

  // Defers the reply (see Deferral): the handler returns without writing
  // it, and the Resume's completion writes it later.
  Resume defer();
  // The deferral, once defer() has been called; null otherwise.
  const std::shared_ptr<Deferral>& deferral() const { return deferral_; }

  // Forces the connection to close after this reply.
  void closeAfterReply() { forced_close_ = true; }
  bool forcedClose() const { return forced_close_; }

  // For the connection, once the handler has returned.
  bool headOnly() const { return head_only_; }
  // The body's length is sent: set by the handler, or known and small.
  bool hasLength() const;
  // Appends the status line and headers to `out` for the plan; `http11`
  // picks the version of the status line.
  void appendHead(std::string& out, bool http11, const ReplyPlan& plan);
  // Appends the body held so far, framed (whole, or chunk by chunk).
  void appendBody(std::string& out, const ReplyPlan& plan);
  // Appends the next framed piece of a streamed body (and the last chunk
  // when it ends); false when nothing more is to come.
  bool appendMore(std::string& out, const ReplyPlan& plan);

 private:
  void removeHeader(std::string_view name);
  bool streaming() const { return static_cast<bool>(source_) || spooled_chunks_.size() > 1; }
  bool appendSpooled(std::string& out, const ReplyPlan& plan);

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  // Sizes of the chunks that have left the stream buffer, in order; the
  // rest of body_ (buffered_ bytes) is still in the buffer.
  std::vector<std::size_t> chunks_;
  std::size_t buffered_ = 0;
  BodySource source_;  // the rest of a streamed body
  std::shared_ptr<Deferral> deferral_;
  SpoolBudget* budget_ = nullptr;
  // A spooled body: its bytes, the sizes of its chunks, and how far it has
  // been sent (the chunk, and the bytes of it).
  std::unique_ptr<ReplySpool> spool_;
  std::vector<std::uint64_t> spooled_chunks_;
  std::size_t send_chunk_ = 0;
  std::uint64_t sent_in_chunk_ = 0;
  std::uint64_t sent_ = 0;
  bool body_started_ = false;
  bool head_only_;
  bool forced_close_ = false;
  bool finished_ = false;  // the last chunk has been appended
};

}  // namespace notesd::server
