#include "server/connection.h"

#include <arpa/inet.h>
#include <execinfo.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "handler/reply.h"
#include "handler/request.h"
#include "http/raw_reply.h"
#include "http/request_head.h"
#include "server/body_reader.h"
#include "server/outgoing_reply.h"

namespace notesd::server {

using handler::Deferral;
using handler::FormBody;
using handler::Reply;

namespace {

// OPTIONS * reads and drops at most this much of a body.
constexpr std::size_t kOptionsBodyLimit = 4096;
// The fault entry's call-stack trace is cut at this size.
constexpr std::size_t kMaxTrace = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection whose client asked to close, has sent nothing more and whose
// last reply went out at once and was at most this long closes at once:
// a reply that short left the kernel whole with its first send (it fits the
// first window of any TCP connection), so a reset caused by bytes the
// client might still send could not cut it. Anything else takes the
// lingering close.
constexpr std::size_t kQuietCloseReply = 16 * 1024;

bool optionsAsterisk(const http::RequestHead& head) {
  return head.method == "OPTIONS" && head.target == "*";
}

std::string stackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; symbols != nullptr && i < count; ++i) {
    trace.append(symbols[i]).push_back('\n');
  }
  free(symbols);
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  return trace;
}

}  // namespace

void logFault(const sockaddr_storage& peer, std::string_view what, FaultTrace trace) {
  try {
    std::string line = "http: panic serving " + peerText(peer) + ": ";
    line.append(what).push_back('\n');
    if (trace == FaultTrace::kStack) line.append(stackTrace());
    base::logLine(line);
  } catch (...) {
    // Out of memory even for the log line: the connection still closes.
  }
}

std::string peerText(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    std::string text(1, '[');
    text.append(host).append("]:").append(std::to_string(port));
    return text;
  }
  return "unknown";
}

// One request from its parsed head to its reply.
struct Connection::Exchange {
  Exchange(ConnIo& io, std::vector<char> bytes, const http::RequestHead& parsed,
           SpoolBudget* budget)
      : head_bytes(std::move(bytes)),
        head(parsed),
        body(io, head.framing, head.content_length),
        // The reply goes before the socket closes (a member declared
        // after io_ in the connection): the budget may look at the socket
        // until the reply's spool is gone.
        outgoing(budget, io.fd()),
        reply(head.method == "HEAD", outgoing) {}

  // The head's own bytes, which `head` views; a vector, so that its bytes
  // stay where they are when it moves.
  std::vector<char> head_bytes;
  http::RequestHead head;
  BodyReader body;
  // Before the reply, which writes a body made of pieces to it.
  OutgoingReply outgoing;
  Reply reply;
  // The client sent "Expect: 100-continue" with a body we may read.
  bool expects_continue = false;
  const handler::Handler* handler = nullptr;
  // The form body, read before the handler runs, when it takes one.
  std::optional<FormBody> form;
  std::uint64_t drain_limit = 0;
  http::ReplyPlan plan;
  // The deferral whose completion wakes the connection.
  const Deferral* awaited = nullptr;
};

Connection::Connection(base::UniqueFd fd, const sockaddr_storage& peer, Rearm& rearm,
                       SpoolBudget* budget)
    : io_(std::move(fd)), rearm_(rearm), budget_(budget) {
  static_assert(sizeof(sockaddr_in) <= sizeof(sockaddr_in6));
  std::memcpy(&peer_, &peer,
              peer.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

sockaddr_storage Connection::peer() const {
  sockaddr_storage whole{};
  std::memcpy(&whole, &peer_, sizeof peer_);
  return whole;
}

bool Connection::parkForResume() { return exchange_->reply.deferral()->park(); }

void Connection::produce() {
  Exchange& exchange = *exchange_;
  try {
    Deferral::Finish finish = exchange.reply.deferral()->takeFinish();
    if (finish) finish(exchange.reply);
  } catch (const std::exception& fault) {
    logFault(peer(), fault.what(), FaultTrace::kStack);
    failed_ = true;
  } catch (...) {
    logFault(peer(), "unknown fault", FaultTrace::kStack);
    failed_ = true;
  }
}

Connection::~Connection() = default;

Wait Connection::advance(const handler::Router& router, WorkerBuffers* lent, bool woken) {
  if (woken) io_.wokenUp();
  // Bytes that wait keep the connection's own buffer.
  lent_ = lent;
  if (lent_ != nullptr && out_.empty() && out_.capacity() < lent_->reply.capacity()) {
    out_.swap(lent_->reply);
  }
  if (exchange_ != nullptr) exchange_->outgoing.lendSpare(spareText());
  struct GiveBack {
    Connection& connection;
    ~GiveBack() {
      if (connection.exchange_ != nullptr) connection.exchange_->outgoing.lendSpare(nullptr);
      connection.lent_ = nullptr;
    }
  } give_back{*this};
  try {
    const Wait wait = serve(router);
    // A parked connection keeps no empty input buffer: an idle or stalled
    // client then costs its record and the bytes it sent that wait for use.
    if (wait == Wait::kReadable || wait == Wait::kWritable || wait == Wait::kResume ||
        wait == Wait::kProduce) {
      io_.keepBuffered();
    }
    returnReplyBuffer();
    return wait;
  } catch (const std::exception& fault) {
    logFault(peer(), fault.what(), FaultTrace::kStack);
  } catch (...) {
    logFault(peer(), "unknown fault", FaultTrace::kStack);
  }
  return Wait::kClose;
}

void Connection::returnReplyBuffer() {
  if (!out_.empty()) return;  // bytes wait for the socket: the buffer stays
  if (lent_ != nullptr && out_.capacity() > lent_->reply.capacity() &&
      out_.capacity() <= WorkerBuffers::kKept) {
    lent_->reply.swap(out_);
  }
  std::string().swap(out_);
}

std::string* Connection::spareText() const {
  return lent_ != nullptr ? &lent_->spare_text : nullptr;
}

Wait Connection::serve(const handler::Router& router) {
  for (;;) {
    switch (phase_) {
      case Phase::kHead:
        if (std::optional<Wait> wait = readHead(router)) return *wait;
        break;
      case Phase::kFormBody: {
        Exchange& exchange = *exchange_;
        const BodyOutcome outcome =
            exchange.body.readUpTo(&exchange.form->text, handler::kMaxFormBody + 1);
        if (outcome == BodyOutcome::kNeedMore) return Wait::kReadable;
        exchange.form->whole = outcome == BodyOutcome::kWhole;
        runHandler(router);
        break;
      }
      case Phase::kOptionsBody: {
        Exchange& exchange = *exchange_;
        const BodyOutcome outcome = exchange.body.readUpTo(nullptr, kOptionsBodyLimit + 1);
        if (outcome == BodyOutcome::kNeedMore) return Wait::kReadable;
        if (exchange.body.bytesRead() > kOptionsBodyLimit) {
          exchange.reply.setHeader("Connection", "close");
          exchange.reply.closeAfterReply();
        }
        settle();
        break;
      }
      case Phase::kAwait: {
        Exchange& exchange = *exchange_;
        if (failed_) return Wait::kClose;
        const std::shared_ptr<Deferral> deferral = exchange.reply.deferral();
        // A body that found no room after all waits again, deferred anew.
        if (exchange.awaited != deferral.get()) {
          // Read only by a completion that comes in after the park.
          deferral->setWake([this] { rearm_.rearm(); });
          exchange.awaited = deferral.get();
        }
        if (!deferral->completed()) return Wait::kResume;
        // Making a body takes as long as the body is: not on a worker, when
        // the server has threads for it.
        if (exchange.outgoing.bodyToMake() && budget_ != nullptr && budget_->handsOffSpills()) {
          return Wait::kProduce;
        }
        Deferral::Finish finish = deferral->takeFinish();
        if (finish) finish(exchange.reply);
        if (exchange.reply.deferral() != deferral) break;
        settle();
        break;
      }
      case Phase::kDrain: {
        Exchange& exchange = *exchange_;
        const BodyOutcome outcome = exchange.body.readUpTo(nullptr, exchange.drain_limit);
        if (outcome == BodyOutcome::kNeedMore) return Wait::kReadable;
        composeReply(outcome == BodyOutcome::kWhole       ? http::BodySettle::kNone
                     : outcome == BodyOutcome::kOverLimit ? http::BodySettle::kTooBig
                                                          : http::BodySettle::kClose,
                     facts());
        break;
      }
      case Phase::kSend:
        if (std::optional<Wait> wait = sendPending()) return *wait;
        break;
    }
  }
}

std::optional<Wait> Connection::readHead(const handler::Router& router) {
  for (;;) {
    while (line_ends_to_skip_ > 0 && !io_.buffered().empty()) {
      const char first = io_.buffered().front();
      if (first != '\r' && first != '\n') {
        line_ends_to_skip_ = 0;
        break;
      }
      io_.consume(1);
      --line_ends_to_skip_;
    }
    if (line_ends_to_skip_ == 0 || !io_.buffered().empty()) {
      const http::HeadEnd end = http::findHeadEnd(io_.buffered(), http::kHeadLimit, head_scanned_);
      if (end.scan == http::HeadScan::kComplete) {
        head_scanned_ = 0;
        startRequest(end.length, router);
        return std::nullopt;
      }
      if (end.scan == http::HeadScan::kTooLarge) {
        head_scanned_ = 0;
        queueRaw(http::rawReply431());
        return std::nullopt;
      }
      head_scanned_ = end.length;
    }
    switch (io_.fill()) {
      case FillResult::kData:
        continue;
      case FillResult::kWouldBlock:
        return Wait::kReadable;
      case FillResult::kClosed:
        // An end inside a request that has begun is answered; an end before
        // any byte of a new one is the client's ordinary goodbye.
        if (io_.buffered().empty()) return Wait::kClose;
        queueRaw(http::rawReply(http::HeadError::kBadRequest));
        return std::nullopt;
      case FillResult::kFailed:
        return Wait::kClose;
    }
  }
}

void Connection::queueRaw(std::string_view reply) {
  exchange_.reset();
  out_.assign(reply);
  out_pos_ = 0;
  after_send_ = AfterSend::kLingerAfterRawReply;
  phase_ = Phase::kSend;
}

void Connection::startRequest(std::size_t head_length, const handler::Router& router) {
  // The head moves out of the input buffer, which reading the body may
  // reallocate, into bytes of its own, exactly its size.
  const std::string_view text = io_.buffered().substr(0, head_length);
  std::vector<char> bytes(text.begin(), text.end());
  io_.consume(head_length);
  const http::ParsedHead parsed = http::parseHead(std::string_view(bytes.data(), bytes.size()));
  if (parsed.error != http::HeadError::kNone) {
    queueRaw(http::rawReply(parsed.error));
    return;
  }
  // Line ends after a POST body are skipped, at most four of them.
  line_ends_to_skip_ = parsed.head.method == "POST" ? kLineEndsAfterPost : 0;
  exchange_ = std::make_unique<Exchange>(io_, std::move(bytes), parsed.head, budget_);
  Exchange& exchange = *exchange_;
  exchange.outgoing.lendSpare(spareText());
  const http::RequestHead& head = exchange.head;

  const std::optional<std::string_view> expect = head.header("Expect");
  if (head.hasToken("Expect", "100-continue")) {
    exchange.expects_continue = head.atLeast11() && head.framing != http::BodyFraming::kNone;
  } else if (expect && !expect->empty()) {
    exchange.reply.setHeader("Connection", "close");
    exchange.reply.setStatus(417);
    settle();
    return;
  }
  if (optionsAsterisk(head)) {
    // The server answers it itself, after dropping a short body. Only a form
    // body earns the go-ahead, so none goes out here: a client that asked
    // for it sends its body once it tires of waiting, and a short one is
    // read and dropped as without Expect, keeping the connection.
    exchange.reply.setHeader("Content-Length", "0");
    phase_ = Phase::kOptionsBody;
    return;
  }
  exchange.handler = router.select(head);
  if (exchange.handler == nullptr || !handler::takesFormBody(head)) {
    runHandler(router);
    return;
  }
  exchange.form.emplace();
  if (exchange.expects_continue && !exchange.body.atEnd()) {
    // The go-ahead goes out the first time the body is read.
    out_.assign(kContinue);
    out_pos_ = 0;
    after_send_ = AfterSend::kFormBody;
    phase_ = Phase::kSend;
    return;
  }
  phase_ = Phase::kFormBody;
}

void Connection::runHandler(const handler::Router& router) {
  Exchange& exchange = *exchange_;
  handler::Request request(exchange.head, exchange.form ? &*exchange.form : nullptr);
  router.serve(exchange.handler, request, exchange.reply);
  const std::shared_ptr<Deferral>& deferral = exchange.reply.deferral();
  if (!deferral) {
    settle();
    return;
  }
  // The write has its own copy of the form: the body need not wait with it.
  if (exchange.form) std::string().swap(exchange.form->text);
  phase_ = Phase::kAwait;
}

http::ReplyFacts Connection::facts() const {
  const Exchange& exchange = *exchange_;
  http::ReplyFacts f;
  f.http11 = exchange.head.atLeast11();
  f.head_only = exchange.reply.headOnly();
  f.has_length = exchange.outgoing.sendsLength(exchange.reply);
  f.request_close = exchange.head.hasToken("Connection", "close");
  f.request_keep_alive = exchange.head.hasToken("Connection", "keep-alive");
  if (const std::string* handler = exchange.reply.header("Connection"))
    f.handler_connection = *handler;
  // A client that asked for the go-ahead and whose body was not read to its
  // end is not drained: the connection closes.
  f.expects_continue = exchange.expects_continue;
  f.forced_close = exchange.reply.forcedClose();
  f.body_at_end = exchange.body.atEnd();
  f.body_failed = exchange.body.failed();
  f.body_known_remaining = exchange.body.knownRemaining();
  return f;
}

void Connection::settle() {
  Exchange& exchange = *exchange_;
  // Gathered once: each look at the request's Connection header walks its
  // header lines.
  const http::ReplyFacts gathered = facts();
  const http::BodySettle settled = http::settleBody(gathered);
  if (settled == http::BodySettle::kDrain) {
    exchange.drain_limit = exchange.body.bytesRead() + http::kMaxDrainedBody;
    phase_ = Phase::kDrain;
    return;
  }
  composeReply(settled, gathered);
}

void Connection::composeReply(http::BodySettle settled, const http::ReplyFacts& facts) {
  Exchange& exchange = *exchange_;
  exchange.plan = http::planReply(facts, settled);
  out_.clear();
  out_pos_ = 0;
  exchange.outgoing.frame(exchange.reply, exchange.plan, exchange.head.atLeast11(), out_);
  reply_bytes_ = out_.size();
  reply_waited_ = false;
  after_send_ = exchange.plan.close || exchange.head.pri_preface ? AfterSend::kLingerAfterReply
                                                                 : AfterSend::kNextRequest;
  phase_ = Phase::kSend;
}

std::optional<Wait> Connection::sendPending() {
  for (;;) {
    std::string_view rest(out_.data() + out_pos_, out_.size() - out_pos_);
    const SendResult sent = io_.send(rest);
    out_pos_ = out_.size() - rest.size();
    if (sent == SendResult::kWouldBlock) {
      reply_waited_ = true;
      return Wait::kWritable;
    }
    // A client gone before its reply is complete: nothing more to do.
    if (sent == SendResult::kFailed) return Wait::kClose;
    out_.clear();
    out_pos_ = 0;
    if (after_send_ == AfterSend::kFormBody || !exchange_) break;
    Exchange& exchange = *exchange_;
    if (!exchange.outgoing.frame(exchange.reply, exchange.plan, exchange.head.atLeast11(), out_))
      break;
    reply_bytes_ += out_.size();
  }
  // A buffer larger than what a worker keeps is freed once sent.
  if (out_.capacity() > WorkerBuffers::kKept) std::string().swap(out_);
  switch (after_send_) {
    case AfterSend::kFormBody:
      phase_ = Phase::kFormBody;
      return std::nullopt;
    case AfterSend::kNextRequest:
      exchange_.reset();
      phase_ = Phase::kHead;
      return std::nullopt;
    case AfterSend::kLingerAfterReply:
      return closesQuietly() ? Wait::kClose : Wait::kLingerAfterReply;
    case AfterSend::kLingerAfterRawReply:
      return Wait::kLingerAfterRawReply;
  }
  return Wait::kClose;
}

bool Connection::closesQuietly() {
  if (!exchange_) return false;
  const Exchange& exchange = *exchange_;
  const http::RequestHead& head = exchange.head;
  // Only a client that said it is done: one whose request was cut off, or
  // that was told to stop sending, may still be sending.
  const bool asked = head.atLeast11() ? head.hasToken("Connection", "close")
                                      : !head.hasToken("Connection", "keep-alive");
  if (!asked || head.pri_preface || !exchange.body.atEnd() || exchange.body.failed()) return false;
  if (reply_waited_ || reply_bytes_ > kQuietCloseReply) return false;
  return io_.nothingWaiting();
}

}  // namespace notesd::server
