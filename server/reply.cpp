#include "server/reply.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "server/request_head.h"

namespace notesd::server {
namespace {

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, result.ptr);
}

}  // namespace

void appendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  appendNumber(out, data.size(), 16);
  out.append("\r\n").append(data).append("\r\n");
}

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

void appendHttpDate(std::string& out) {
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
  out.append(cached, 29);
}

std::string httpDate() {
  std::string date;
  appendHttpDate(date);
  return date;
}

void Reply::setStatus(int status) {
  if (!body_started_) status_ = status;
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  // Once a chunk has left the buffer the head is on its way: later headers
  // would not be seen.
  if (!chunks_.empty()) return;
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

void Reply::write(std::string_view bytes) {
  // The first write fixes the status.
  body_started_ = true;
  while (bytes.size() > kReplyBuffer - buffered_) {
    if (buffered_ == 0) {
      body_.append(bytes);
      chunks_.push_back(bytes.size());
      return;
    }
    const std::size_t room = kReplyBuffer - buffered_;
    body_.append(bytes.substr(0, room));
    chunks_.push_back(kReplyBuffer);
    buffered_ = 0;
    bytes.remove_prefix(room);
  }
  body_.append(bytes);
  buffered_ += bytes.size();
}

void Reply::writeStream(BodySource source) {
  std::string text;
  bool more = true;
  while (more && text.size() < kWholeStreamLimit) more = source(text, kStreamPiece);
  if (body_.empty() && buffered_ == 0) {
    // Nothing written before it (the listing's case): the text becomes the
    // body as it stands, kept as write() would keep it, without a copy.
    body_started_ = true;
    if (text.size() > kReplyBuffer) {
      chunks_.push_back(text.size());
    } else {
      buffered_ = text.size();
    }
    body_ = std::move(text);
  } else {
    write(text);
  }
  if (more) source_ = std::move(source);
}

bool Reply::hasLength() const {
  if (header("Content-Length") != nullptr) return true;
  // HEAD too: it carries the length GET would get, "0" for an empty body.
  return chunks_.empty() && !streaming();
}

void Reply::appendHead(std::string& out, bool http11, const ReplyPlan& plan) {
  if (plan.drop_handler_connection) removeHeader("Connection");
  std::stable_sort(headers_.begin(), headers_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(status_));
  out.push_back(' ');
  out.append(reasonPhrase(status_));
  out.append("\r\n");
  for (const auto& [name, value] : headers_) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (header("Date") == nullptr) {
    out.append("Date: ");
    appendHttpDate(out);
    out.append("\r\n");
  }
  if (header("Content-Length") == nullptr && hasLength()) {
    out.append("Content-Length: ");
    appendNumber(out, body_.size());
    out.append("\r\n");
  }
  if (header("Content-Type") == nullptr && header("Content-Encoding") == nullptr &&
      !body_.empty()) {
    out.append("Content-Type: ").append(detectContentType(body_)).append("\r\n");
  }
  if (!plan.server_connection.empty()) {
    out.append("Connection: ").append(plan.server_connection).append("\r\n");
  }
  if (plan.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

void Reply::appendBody(std::string& out, const ReplyPlan& plan) {
  if (head_only_) return;
  if (!plan.chunked) {
    out.append(body_);
  } else {
    std::string_view rest = body_;
    for (const std::size_t size : chunks_) {
      appendChunk(out, rest.substr(0, size));
      rest.remove_prefix(size);
    }
    appendChunk(out, rest);
    if (!streaming()) {
      out.append(kLastChunk);
      finished_ = true;
    }
  }
  // What went out is no longer needed; a streamed body holds only a piece.
  std::string().swap(body_);
}

bool Reply::appendMore(std::string& out, const ReplyPlan& plan) {
  if (head_only_ || !streaming()) return false;
  std::string piece;
  const bool more = source_(piece, kStreamPiece);
  if (plan.chunked) {
    appendChunk(out, piece);
  } else {
    out.append(piece);
  }
  if (!more) {
    source_ = nullptr;
    if (plan.chunked) out.append(kLastChunk);
  }
  return true;
}

}  // namespace notesd::server
