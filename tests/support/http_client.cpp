/*
 * Talks HTTP over one loopback TCP socket as raw bytes. Reads that look for a boundary gather
 * input in pending_ through fillOnce, cut the finished piece off its front and leave later bytes
 * for the next call. readAll and readToEnd hand over everything and leave pending_ empty. unchunk
 * and maskDate then work on the returned text alone.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace notesd::testing {

RawClient::RawClient(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    fd_ = std::move(fd);
  }
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// False covers a timeout, the end of the stream and an error alike. The timeout starts anew at
// each call, so a trickling peer can hold a looping caller longer than timeout_ms.
bool RawClient::fillOnce(int timeout_ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawClient::readUntil(std::string_view end, int timeout_ms) {
  std::size_t at;
  while ((at = pending_.find(end)) == std::string::npos) {
    if (!fillOnce(timeout_ms)) return std::nullopt;
  }
  std::string text = pending_.substr(0, at + end.size());
  pending_.erase(0, at + end.size());
  return text;
}

std::string RawClient::readAll(int timeout_ms) {
  while (fillOnce(timeout_ms)) {
  }
  return std::exchange(pending_, std::string());
}

namespace {

// Compares names without regard to ASCII case; the first match wins. The search starts at the
// first line end, which skips the status line. A missing header and an empty value look the same
// to the caller.
std::string_view headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        char a = line[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) same = false;
      }
      if (same) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return value;
      }
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> RawClient::readReply(bool head_request, int timeout_ms) {
  for (;;) {
    std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The view points into pending_, which fillOnce may reallocate, so each round parses the
      // head anew.
      std::string_view head(pending_.data(), end + 2);
      std::size_t body_start = end + 4;
      // Interim replies belong to the reply that follows them.
      if (head.substr(0, 12) == "HTTP/1.1 100") {
        std::size_t next = pending_.find("\r\n\r\n", body_start);
        if (next == std::string::npos && !fillOnce(timeout_ms)) return std::nullopt;
        if (next == std::string::npos) continue;
      }
      std::string_view length = headerValue(head, "Content-Length");
      std::string_view coding = headerValue(head, "Transfer-Encoding");
      // Comes before the length check because a reply to HEAD may state a Content-Length for a
      // body that is not sent.
      if (head_request) {
        std::string reply = pending_.substr(0, body_start);
        pending_.erase(0, body_start);
        return reply;
      }
      if (!length.empty()) {
        std::size_t n = 0;
        std::from_chars(length.data(), length.data() + length.size(), n);
        // If the blank line is found at end = 34, body_start is 38 and a Content-Length of 5 needs
        // 43 bytes; with fewer, the loop reads on.
        if (pending_.size() >= body_start + n) {
          std::string reply = pending_.substr(0, body_start + n);
          pending_.erase(0, body_start + n);
          return reply;
        }
      } else if (coding == "chunked") {
        // Starting 2 bytes early lets the last line end of the head open the pattern, so an empty
        // body, whose first chunk is already the 0, is found too. The pattern is 7 bytes long.
        std::size_t terminator = pending_.find("\r\n0\r\n\r\n", body_start - 2);
        if (terminator != std::string::npos) {
          std::size_t stop = terminator + 7;
          std::string reply = pending_.substr(0, stop);
          pending_.erase(0, stop);
          return reply;
        }
      } else if (head.find("Connection: close") != std::string_view::npos ||
                 head.substr(0, 8) == "HTTP/1.0") {
        std::string rest = readAll(timeout_ms);
        return rest;
      } else {
        std::string reply = pending_.substr(0, body_start);
        pending_.erase(0, body_start);
        return reply;
      }
    }
    if (!fillOnce(timeout_ms)) return std::nullopt;
  }
}

bool RawClient::closedByPeer(int timeout_ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte for a later read; a reset counts as closed too.
  ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK);
  return n <= 0;
}

// Calls recv itself because fillOnce cannot tell the end of the stream from a timeout. step must
// not be 0: an empty read returns 0 and would pass for the end.
RawClient::Ending RawClient::readToEnd(std::size_t step, int timeout_ms) {
  Ending ending;
  ending.bytes = std::exchange(pending_, std::string());
  std::string buffer(step, '\0');
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return ending;
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      ending.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      ending.ended = true;
      return ending;
    } else if (errno != EINTR) {
      return ending;
    }
  }
}

std::string unchunk(std::string_view reply) {
  std::size_t at = reply.find("\r\n\r\n");
  if (at == std::string_view::npos) return "malformed";
  std::string body;
  for (at += 4;;) {
    const std::size_t line_end = reply.find("\r\n", at);
    if (line_end == std::string_view::npos) return "malformed";
    const std::size_t size = std::stoul(std::string(reply.substr(at, line_end - at)), nullptr, 16);
    if (size == 0) return reply.substr(line_end) == "\r\n\r\n" ? body : "malformed";
    if (reply.size() < line_end + 2 + size + 2) return "malformed";
    body.append(reply.substr(line_end + 2, size));
    // For a chunk "hello" whose size line starts at 0, line_end is 1, the data starts at 3 and the
    // next size line at 1 + 2 + 5 + 2 = 10.
    at = line_end + 2 + size + 2;
  }
}

std::string exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  client.shutdownWrite();
  return client.readAll();
}

std::string maskDate(std::string_view reply) {
  // Built piece by piece rather than replaced in place: the text is copied
  // once, and no overlapping copy is left for the compiler to worry about.
  std::string masked;
  masked.reserve(reply.size());
  constexpr std::string_view kDate = "\r\nDate: ";
  std::size_t from = 0;
  for (std::size_t at; (at = reply.find(kDate, from)) != std::string_view::npos;) {
    const std::size_t value = at + kDate.size();
    masked.append(reply.substr(from, value - from)).push_back('*');
    // Stops at the line end, not past it, because the next match begins with that line end. A
    // value running to the end of the text gives npos, which min turns into the size.
    from = std::min(reply.find("\r\n", value), reply.size());
  }
  masked.append(reply.substr(from));
  return masked;
}

}  // namespace notesd::testing
