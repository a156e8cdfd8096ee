// Connection: one accepted TCP connection and the serving of the requests on
// it, one after another, as a state machine that goes as far as the bytes
// that have arrived (and the room to send) allow, then says what it waits
// for. A worker drives it while it can move, and parks it otherwise, so a
// slow client holds no thread: only its record, its socket and the bytes it
// sent that are not yet used.
//
// A connection is driven by one worker: the one the accept loop handed it
// to, until it closes (see Server). Not thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handler/router.h"
#include "http/reply_plan.h"
#include "server/conn_io.h"
#include "server/spool.h"
#include "server/worker_buffers.h"

namespace notesd::server {

// What a connection waits for once a worker has driven it as far as it goes.
enum class Wait {
  kReadable,  // more bytes from the client
  kWritable,  // room to send the rest of a reply
  kClose,     // nothing: close it now
  // The lingering close (see Lingerer::After): a raw error reply went out,
  // or the last framed reply of the connection did.
  kLingerAfterRawReply,
  kLingerAfterReply,
  kResume,  // a deferred reply: its completion puts it back (see parkForResume)
  // A body too long to make on a worker, or granted room at last: produce()
  // makes it on another thread, which then puts the connection back.
  kProduce,
};

class Connection;

// Puts a connection whose deferred reply is complete back where a worker
// takes it (the Server's record of the one connection it belongs to).
// Called from the completing thread.
class Rearm {
 public:
  virtual void rearm() = 0;

 protected:
  ~Rearm() = default;
};

class Connection {
 public:
  // `rearm` takes the connection back once a deferred reply is complete;
  // `budget` is where large replies take their temporary files' places
  // (null: such replies stay in memory).
  Connection(base::UniqueFd fd, const sockaddr_storage& peer, Rearm& rearm,
             SpoolBudget* budget = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return io_.fd(); }
  sockaddr_storage peer() const;

  // Serves as far as it can. A fault (an exception nothing here throws on
  // purpose, such as bad_alloc) is caught here: it writes the fault entry
  // and answers kClose; the other connections go on.
  // `lent`: the driving worker's buffers, used during the call only (none:
  // the connection allocates its own). `woken`: the poller reported the
  // socket since the last call (false: a deferred reply came in, and a
  // socket a short receive emptied is taken to be empty still).
  Wait advance(const handler::Router& router, WorkerBuffers* lent = nullptr, bool woken = true);

  // The poller saw the client's end of stream or a failure of the socket
  // (see ConnIo::endSeen); before advance().
  void endSeen() { io_.endSeen(); }

  // After advance() answered kResume: the last touch of the parking
  // worker. True when the completion is in already, and the worker goes on
  // with advance(); false when the completion will re-arm the connection.
  bool parkForResume();

  // After advance() answered kProduce, on a producer thread while no worker
  // drives the connection: makes the reply's body. A fault is written to
  // the log here, and the next advance() answers kClose.
  void produce();

  // The socket, for the lingering close; the connection is dead after it.
  base::UniqueFd releaseSocket() { return io_.releaseFd(); }

  // The hand-over from the accept loop to the worker goes through the
  // kernel's epoll set, which orders it; this pair says so to the memory
  // model (and to ThreadSanitizer): the accept loop releases, the worker
  // acquires at each event.
  void releaseForPark() { handoff_.store(true, std::memory_order_release); }
  void acquireOnTake() { (void)handoff_.load(std::memory_order_acquire); }

 private:
  struct Exchange;  // the request in progress
  // kFormBody reads a form body before the handler runs; kOptionsBody
  // drops the body of an OPTIONS *, which the server answers itself.
  enum class Phase { kHead, kFormBody, kOptionsBody, kAwait, kDrain, kSend };
  // kLingerAfterReply: the reply was the connection's last; it closes at
  // once when it may (closesQuietly), else lingers.
  enum class AfterSend { kNextRequest, kFormBody, kLingerAfterReply, kLingerAfterRawReply };

  // Each step answers a Wait when the connection must wait, or nothing
  // when it moved to another phase and serving goes on.
  Wait serve(const handler::Router& router);
  std::optional<Wait> readHead(const handler::Router& router);
  void startRequest(std::size_t head_length, const handler::Router& router);
  // Runs the handler; then settles the reply, or awaits its completion.
  void runHandler(const handler::Router& router);
  http::ReplyFacts facts() const;
  void settle();
  // `facts`: the exchange's facts as they are now (settle() passes on those
  // it settled by, which nothing changed since).
  void composeReply(http::BodySettle settled, const http::ReplyFacts& facts);
  std::optional<Wait> sendPending();
  // After the last reply of a connection: whether it may close at once,
  // without the lingering close (see kQuietCloseReply).
  bool closesQuietly();
  // Gives the worker's reply buffer back when nothing waits in it.
  void returnReplyBuffer();
  // The lending worker's spare text, or none.
  std::string* spareText() const;
  // A raw error reply, then the lingering close.
  void queueRaw(std::string_view reply);

  ConnIo io_;
  // The peer's address: an IPv6 one, or an IPv4 one in its first bytes
  // (a sockaddr_storage would be five times as large, in every idle
  // connection).
  sockaddr_in6 peer_{};
  Rearm& rearm_;
  SpoolBudget* budget_;
  Phase phase_ = Phase::kHead;
  // Some clients follow a POST body with stray line ends: up to this many
  // CR or LF bytes before the next request line are skipped.
  static constexpr int kLineEndsAfterPost = 4;
  int line_ends_to_skip_ = 0;
  // Bytes of the head already scanned for its end, so a head that arrives
  // a byte at a time costs time linear in its size.
  std::size_t head_scanned_ = 0;
  std::unique_ptr<Exchange> exchange_;
  // Bytes of a reply still to send, from out_pos_ on: the worker's buffer
  // while a worker drives the connection, its own only while bytes wait.
  std::string out_;
  std::size_t out_pos_ = 0;
  // The buffers of the worker driving the connection, during advance().
  WorkerBuffers* lent_ = nullptr;
  AfterSend after_send_ = AfterSend::kNextRequest;
  // The reply being sent: its bytes so far, and whether it waited for room.
  std::size_t reply_bytes_ = 0;
  bool reply_waited_ = false;
  // produce() met a fault.
  bool failed_ = false;
  std::atomic<bool> handoff_{false};
};

// "host:port" of the peer, an IPv6 host in brackets.
std::string peerText(const sockaddr_storage& peer);

enum class FaultTrace { kNone, kStack };

// Writes the fault entry of a connection that a fault ends (the others go
// on): "http: panic serving <peer>: <what>", a line end, then the call stack
// for kStack. Never throws: without memory for the line, nothing is logged.
void logFault(const sockaddr_storage& peer, std::string_view what, FaultTrace trace);

}  // namespace notesd::server
