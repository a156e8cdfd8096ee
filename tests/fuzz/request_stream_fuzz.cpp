// The request reader over a whole byte stream: one connection, driven the way
// a worker drives it, through a socket pair whose client end this harness
// holds. The stream (requests, bodies, chunked bodies, pipelining, garbage)
// is written in pieces cut at points picked from the first input byte; after
// each piece the connection runs until it waits for more. Then the client
// half-closes and the connection must come to its end.
//
// Checks: the replies parse as a sequence of HTTP/1.x responses (interim
// 100s, Content-Length, chunked or closing framing), nothing follows a reply
// that closes, the connection never waits for bytes after the end of input,
// and the replies (dates masked) are the same whatever the cut points: the
// stream sent in one piece is the reference.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "handler/reply.h"
#include "handler/request.h"
#include "handler/router.h"
#include "server/connection.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Random;
using namespace notesd::server;
using notesd::handler::Reply;
using notesd::handler::Request;
using notesd::handler::Router;

const Router& router() {
  static const Router* routes = [] {
    auto* r = new Router;
    // The parameters as the handler sees them; "n" asks for a long body, on
    // either side of the 2,048 bytes that get a Content-Length.
    r->add("/p", [](Request& request, Reply& reply) {
      std::string text;
      for (const auto& [name, values] : request.params().map()) {
        text += name + "=" + std::to_string(values.size()) + ";";
      }
      reply.write(text + std::string(request.params().value("n").size() * 700, 'x'));
    });
    r->add("/h", [](Request&, Reply& reply) { reply.write("hello"); });
    r->add("/c", [](Request&, Reply& reply) {
      reply.setHeader("Connection", "close");
      reply.write("bye");
    });
    r->add("/s", [](Request& request, Reply& reply) {
      // A streamed body in small pieces.
      std::size_t left = request.params().value("k").size() * 1000;
      reply.writeStream([left](std::string& out, std::size_t budget) mutable {
        const std::size_t n = std::min(left, std::min<std::size_t>(budget, 333));
        out.append(n, 's');
        left -= n;
        return left > 0;
      });
    });
    r->add("/e", [](Request& request, Reply& reply) {
      reply.setStatus(400);
      reply.write(request.params().value("m"));
    });
    return r;
  }();
  return *routes;
}

// Reads what the connection has sent so far.
void drain(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// The harness's handlers never defer a reply: nothing is ever re-armed.
struct NoRearm final : notesd::server::Rearm {
  void rearm() override {}
};

// Sends the stream in the given pieces and returns all the connection
// answered.
std::string serveStream(std::string_view stream, Random* cuts) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
        "socketpair");
  notesd::base::UniqueFd client(fds[1]);
  sockaddr_storage peer{};
  NoRearm rearm;
  Connection connection{notesd::base::UniqueFd(fds[0]), peer, rearm};
  std::string out;
  Wait wait = Wait::kReadable;

  // Runs the connection until it waits for bytes or is done.
  auto drive = [&] {
    for (int i = 0; i < 100000 && (wait == Wait::kReadable || wait == Wait::kWritable); ++i) {
      wait = connection.advance(router());
      drain(client.get(), out);
      if (wait == Wait::kReadable) return;
    }
  };

  drive();
  while (!stream.empty() && wait == Wait::kReadable) {
    const std::size_t length =
        cuts == nullptr ? stream.size() : 1 + cuts->below(std::min<std::size_t>(stream.size(), 97));
    std::string_view piece = stream.substr(0, length);
    stream.remove_prefix(length);
    while (!piece.empty() && wait == Wait::kReadable) {
      const ssize_t n = ::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n > 0) piece.remove_prefix(static_cast<std::size_t>(n));
      // The socket's buffer is full: let the connection read, then go on.
      drive();
    }
  }
  ::shutdown(client.get(), SHUT_WR);
  for (int round = 0; round < 3 && wait == Wait::kReadable; ++round) drive();
  check(
      wait == Wait::kClose || wait == Wait::kLingerAfterRawReply || wait == Wait::kLingerAfterReply,
      "the connection waits for bytes after the end of input");
  drain(client.get(), out);
  return out;
}

std::string masked(std::string out) {
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    const std::size_t from = at + kDate.size();
    for (std::size_t i = from; i < out.size() && i < from + 29; ++i) out[i] = '*';
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasHeader(std::string_view head, std::string_view line) {
  std::string lowered(head);
  for (char& c : lowered) c = lower(c);
  return lowered.find(line) != std::string::npos;
}

// Where a chunked body that starts at `at` ends, or npos.
std::size_t chunkedEnd(std::string_view out, std::size_t at) {
  for (;;) {
    const std::size_t line_end = out.find("\r\n", at);
    if (line_end == std::string_view::npos || line_end == at) return std::string_view::npos;
    std::size_t size = 0;
    for (std::size_t i = at; i < line_end; ++i) {
      const char c = out[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0 || size > (std::size_t{1} << 40)) return std::string_view::npos;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    at = line_end + 2;
    if (size == 0) return out.substr(at, 2) == "\r\n" ? at + 2 : std::string_view::npos;
    if (out.size() - at < size + 2 || out.substr(at + size, 2) != "\r\n") {
      return std::string_view::npos;
    }
    at += size + 2;
  }
}

// The replies as a sequence of responses: the set of places a parse can
// reach, each response's body framed as its headers say (or absent, when the
// stream held a HEAD request); a reply that closes must end the output.
void checkResponses(std::string_view out, bool may_have_head) {
  std::set<std::size_t> todo = {0}, seen;
  while (!todo.empty()) {
    const std::size_t at = *todo.begin();
    todo.erase(todo.begin());
    if (at == out.size()) return;
    if (!seen.insert(at).second) continue;
    const std::string_view rest = out.substr(at);
    if (!(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 ")) || rest.size() < 12) {
      continue;
    }
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) continue;
    const std::string_view head = rest.substr(0, head_end + 2);
    const std::size_t body = at + head_end + 4;
    if (rest.substr(9, 3) == "100") {
      todo.insert(body);
      continue;
    }
    const bool closes = hasHeader(head, "\r\nconnection: close\r\n");
    std::set<std::size_t> ends;
    if (may_have_head) ends.insert(body);
    if (hasHeader(head, "\r\ntransfer-encoding: chunked\r\n")) {
      ends.insert(chunkedEnd(out, body));
    } else if (const std::size_t cl = hasHeader(head, "\r\ncontent-length: ") ? 1 : 0; cl) {
      std::string lowered(head);
      for (char& c : lowered) c = lower(c);
      const std::size_t value = lowered.find("\r\ncontent-length: ") + 18;
      std::size_t length = 0;
      for (std::size_t i = value; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
        length = length * 10 + static_cast<std::size_t>(head[i] - '0');
      }
      if (out.size() - body >= length) ends.insert(body + length);
    } else {
      ends.insert(out.size());  // ends with the connection
    }
    for (std::size_t end : ends) {
      if (end == std::string_view::npos) continue;
      if (closes && end != out.size()) continue;
      todo.insert(end);
    }
  }
  check(false, "the replies do not parse as a sequence of responses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = serveStream(stream, nullptr);
  checkResponses(whole, stream.find("HEAD") != std::string_view::npos);
  Random cuts(std::string_view(reinterpret_cast<const char*>(data), 1));
  const std::string pieces = serveStream(stream, &cuts);
  check(masked(pieces) == masked(whole), "the replies depend on where the stream was cut");
  return 0;
}
