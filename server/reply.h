// Reply: the writer a handler answers one request through. The handler sets
// a status and headers, then writes the body; the reply frames it on the
// wire: status line, the handler's headers in name order, Date,
// Content-Length for bodies of at most 2,048 bytes (chunked above that on
// HTTP/1.1, close-delimited on HTTP/1.0), and a detected Content-Type when the
// handler set none. Belongs to one request on the connection's thread; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/conn_io.h"
#include "server/request.h"

namespace notesd::server {

// Bodies up to this size are sent with a Content-Length.
inline constexpr std::size_t kReplyBuffer = 2048;
// An unread request body is drained up to this much before the reply; past
// it the connection is closed instead.
inline constexpr std::size_t kMaxDrainedBody = 256 * 1024;

// "Content-Type" for "content-type": the first letter and every letter after
// a "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

// The type the body's first bytes suggest: "text/plain; charset=utf-8"
// unless they hold a byte that plain text never does.
std::string_view detectContentType(std::string_view body);

// The current time as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate();

class Reply {
 public:
  Reply(ConnIo& io, Request& request);

  // Takes effect only before the first byte of the body is written.
  void setStatus(int status);
  // Replaces every value of the header (name in any letter case).
  void setHeader(std::string_view name, std::string_view value);
  // First value of a header set by the handler, or nullptr.
  const std::string* header(std::string_view name) const;

  // Writes body bytes. A write that fails (client gone) is not reported.
  void write(std::string_view bytes);

  // Completes the reply once the handler has returned.
  void finish();

  // The connection must close after this reply.
  bool closeAfter() const { return close_after_; }
  // Forces the connection to close after this reply.
  void closeAfterReply() { close_after_ = true; }

 private:
  void removeHeader(std::string_view name);
  void settleRequestBody();
  void writeHead(std::string_view first_data, bool handler_done);
  void emit(std::string_view data);

  ConnIo& io_;
  Request& request_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  std::string out_;
  // The Connection header the server adds after the handler's headers.
  std::string server_connection_;
  bool head_written_ = false;
  bool body_started_ = false;
  bool chunking_ = false;
  bool head_only_;
  bool close_after_ = false;
  bool io_failed_ = false;
};

}  // namespace notesd::server
