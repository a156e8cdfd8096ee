#include "server/connection.h"

#include <arpa/inet.h>
#include <execinfo.h>

#include <exception>
#include <string_view>

#include "server/logger.h"
#include "server/raw_reply.h"
#include "server/request_head.h"

namespace notesd::server {
namespace {

// After a raw error reply, what the client still sends is read and dropped
// for this long before closing, so that the reply is not lost to a reset.
constexpr int kLingerMs = 500;
// A request head over the limit gets its 431, then this wait, then close.
constexpr int kTooLargeWaitMs = 500;
// OPTIONS * reads and drops at most this much of a body.
constexpr std::size_t kOptionsBodyLimit = 4096;
// The fault entry's call-stack trace is cut at this size.
constexpr std::size_t kMaxTrace = 65536;

enum class HeadRead { kHead, kIdle, kClosed, kTooLarge };

// Collects bytes until the head is complete; `length` is its size. kIdle when
// everything that arrived was line ends that are skipped.
HeadRead readHead(Connection& c, std::size_t& length) {
  ConnIo& io = c.io;
  std::size_t scanned = 0;
  for (;;) {
    while (c.line_ends_to_skip > 0 && !io.buffered().empty()) {
      char first = io.buffered().front();
      if (first != '\r' && first != '\n') {
        c.line_ends_to_skip = 0;
        break;
      }
      io.consume(1);
      --c.line_ends_to_skip;
    }
    if (c.line_ends_to_skip > 0) return HeadRead::kIdle;
    HeadEnd end = findHeadEnd(io.buffered(), kHeadLimit, scanned);
    if (end.scan == HeadScan::kComplete) {
      length = end.length;
      return HeadRead::kHead;
    }
    if (end.scan == HeadScan::kTooLarge) return HeadRead::kTooLarge;
    scanned = end.length;
    if (io.fill() != FillResult::kData) return HeadRead::kClosed;
  }
}

bool optionsAsterisk(const RequestHead& head) {
  return head.method == "OPTIONS" && head.target == "*";
}

// OPTIONS * is answered by the server itself, with at most a small body read.
void serveOptions(Request& request, Reply& reply) {
  reply.setHeader("Content-Length", "0");
  std::string sink;
  BodyRead r = BodyRead::kData;
  std::size_t total = 0;
  while (r == BodyRead::kData && total <= kOptionsBodyLimit) {
    sink.clear();
    r = request.body().read(sink, kOptionsBodyLimit + 1 - total);
    total += sink.size();
  }
  if (total > kOptionsBodyLimit) {
    reply.setHeader("Connection", "close");
    reply.closeAfterReply();
  }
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

namespace {

Served serveOne(Connection& c, const Router& router) {
  ConnIo& io = c.io;
  std::size_t head_length = 0;
  switch (readHead(c, head_length)) {
    case HeadRead::kClosed:
      return Served::kClose;
    case HeadRead::kIdle:
      return Served::kKeepOpen;
    case HeadRead::kTooLarge:
      io.send(rawReply431());
      io.lingerClose(kTooLargeWaitMs);
      return Served::kClose;
    case HeadRead::kHead:
      break;
  }
  ParsedHead parsed = parseHead(io.buffered().substr(0, head_length));
  io.consume(head_length);
  if (parsed.error != HeadError::kNone) {
    io.send(rawReply(parsed.error));
    io.lingerClose(kLingerMs);
    return Served::kClose;
  }
  const RequestHead& head = parsed.head;
  // Line ends after a POST body are skipped, at most four of them.
  c.line_ends_to_skip = head.method == "POST" ? 4 : 0;

  std::optional<std::string_view> expect = head.header("Expect");
  bool expects_continue = false;
  bool expectation_failed = false;
  if (head.hasToken("Expect", "100-continue")) {
    expects_continue = head.atLeast11() && head.framing != BodyFraming::kNone;
  } else if (expect && !expect->empty()) {
    expectation_failed = true;
  }

  BodyReader body(io, head, expects_continue);
  Request request(head, body, expects_continue);
  Reply reply(io, request);
  if (expectation_failed) {
    reply.setHeader("Connection", "close");
    reply.setStatus(417);
  } else if (optionsAsterisk(head)) {
    serveOptions(request, reply);
  } else {
    router.serve(request, reply);
  }
  reply.finish();
  if (reply.closeAfter() || head.pri_preface) return Served::kClose;
  return Served::kKeepOpen;
}

void logFault(const Connection& c, const char* what) {
  try {
    logLine("http: panic serving " + peerText(c.peer) + ": " + what + "\n" + stackTrace());
  } catch (...) {
    // Out of memory even for the log line: the connection still closes.
  }
}

}  // namespace

// The one place where a fault (an exception nothing here throws on purpose,
// such as bad_alloc) is caught: it closes this connection, the others go on.
Served serveRequest(Connection& c, const Router& router) {
  try {
    return serveOne(c, router);
  } catch (const std::exception& fault) {
    logFault(c, fault.what());
  } catch (...) {
    logFault(c, "unknown fault");
  }
  return Served::kClose;
}

}  // namespace notesd::server
