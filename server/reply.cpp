#include "server/reply.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace notesd::server {
namespace {

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, result.ptr);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 417:
      return "Expectation Failed";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

std::string_view detectContentType(std::string_view body) {
  std::string_view examined = body.substr(0, std::min<std::size_t>(body.size(), 512));
  for (char c : examined) {
    unsigned char b = static_cast<unsigned char>(c);
    bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string httpDate() {
  // Formatting is cheap, but every reply asks: keep the text of the last second.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[64];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    cached_second = now;
  }
  return std::string(cached, 29);
}

Reply::Reply(ConnIo& io, Request& request)
    : io_(io), request_(request), head_only_(request.method() == "HEAD") {}

void Reply::setStatus(int status) {
  if (!body_started_) status_ = status;
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  std::string canonical = canonicalHeaderName(name);
  removeHeader(canonical);
  headers_.emplace_back(std::move(canonical), std::string(value));
}

void Reply::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (equalsIgnoreCase(h.first, name)) return &h.second;
  }
  return nullptr;
}

// Before the reply goes out, the rest of the request body must be off the
// wire, or the next request could not be found; a large or broken rest closes
// the connection instead.
void Reply::settleRequestBody() {
  BodyReader& body = request_.body();
  body.replyStarted();
  if (body.atEnd()) return;
  if (request_.expectsContinue()) {
    // The client is still waiting for our go-ahead and will not send it.
    close_after_ = true;
    return;
  }
  if (close_after_) return;
  if (body.failed()) {
    close_after_ = true;
    return;
  }
  bool too_big = body.knownRemaining() >= static_cast<std::int64_t>(kMaxDrainedBody);
  if (!too_big) {
    BodyRead r = body.discard(kMaxDrainedBody + 1);
    if (r == BodyRead::kData) too_big = true;
    if (r == BodyRead::kError) close_after_ = true;
  }
  if (too_big) {
    close_after_ = true;
    server_connection_ = "close";
    removeHeader("Connection");
  }
}

void Reply::writeHead(std::string_view first_data, bool handler_done) {
  head_written_ = true;
  const RequestHead& head = request_.head();
  bool http11 = head.atLeast11();

  std::string length;
  bool has_length = header("Content-Length") != nullptr;
  if (!has_length && handler_done && (!head_only_ || !first_data.empty())) {
    appendNumber(length, first_data.size());
    has_length = true;
  }
  std::string_view content_type;
  if (header("Content-Type") == nullptr && header("Content-Encoding") == nullptr &&
      !first_data.empty()) {
    content_type = detectContentType(first_data);
  }

  // Whether the connection closes after this reply is settled before the
  // unread body is drained: a connection about to close needs no draining.
  const std::string* handler_connection = header("Connection");
  if (head.hasToken("Connection", "close")) close_after_ = true;
  if (!http11) {
    bool keep_alive = head.hasToken("Connection", "keep-alive");
    if (keep_alive && (head_only_ || has_length) && !close_after_) {
      if (handler_connection == nullptr) server_connection_ = "keep-alive";
    } else {
      close_after_ = true;
    }
  }
  if (handler_connection != nullptr && *handler_connection == "close") close_after_ = true;
  settleRequestBody();
  handler_connection = header("Connection");
  if (!head_only_ && !has_length) {
    if (http11) {
      chunking_ = true;
    } else {
      close_after_ = true;
    }
  }
  if (close_after_ && !(handler_connection && listHasToken(*handler_connection, "close"))) {
    removeHeader("Connection");
    if (http11) server_connection_ = "close";
  }
  if (close_after_ && server_connection_ == "keep-alive") server_connection_.clear();

  std::stable_sort(headers_.begin(), headers_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out_.reserve(256 + first_data.size());
  out_.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out_, static_cast<std::uint64_t>(status_));
  out_.push_back(' ');
  out_.append(reasonPhrase(status_));
  out_.append("\r\n");
  for (const auto& [name, value] : headers_) {
    out_.append(name).append(": ").append(value).append("\r\n");
  }
  if (header("Date") == nullptr) out_.append("Date: ").append(httpDate()).append("\r\n");
  if (!length.empty()) out_.append("Content-Length: ").append(length).append("\r\n");
  if (!content_type.empty()) out_.append("Content-Type: ").append(content_type).append("\r\n");
  if (!server_connection_.empty()) {
    out_.append("Connection: ").append(server_connection_).append("\r\n");
  }
  if (chunking_) out_.append("Transfer-Encoding: chunked\r\n");
  out_.append("\r\n");
}

void Reply::emit(std::string_view data) {
  if (!head_written_) writeHead(data, false);
  if (!head_only_ && !data.empty()) {
    if (chunking_) {
      appendNumber(out_, data.size(), 16);
      out_.append("\r\n").append(data).append("\r\n");
    } else {
      out_.append(data);
    }
  }
  if (!io_failed_ && !io_.send(out_)) io_failed_ = true;
  out_.clear();
}

void Reply::write(std::string_view bytes) {
  // The first write fixes the status.
  body_started_ = true;
  // Buffered like a 2,048-byte stream buffer: a write that does not fit into
  // an empty buffer goes out whole as one chunk.
  while (bytes.size() > kReplyBuffer - buffer_.size()) {
    if (buffer_.empty()) {
      emit(bytes);
      return;
    }
    std::size_t room = kReplyBuffer - buffer_.size();
    buffer_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    emit(buffer_);
    buffer_.clear();
  }
  buffer_.append(bytes);
}

void Reply::finish() {
  if (!head_written_) {
    writeHead(buffer_, true);
    if (!head_only_) out_.append(buffer_);
  } else if (!buffer_.empty() && !head_only_) {
    if (chunking_) {
      appendNumber(out_, buffer_.size(), 16);
      out_.append("\r\n").append(buffer_).append("\r\n");
    } else {
      out_.append(buffer_);
    }
  }
  buffer_.clear();
  if (chunking_) out_.append("0\r\n\r\n");
  if (!io_failed_ && !out_.empty() && !io_.send(out_)) io_failed_ = true;
  out_.clear();
}

}  // namespace notesd::server
