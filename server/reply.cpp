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

void Deferral::complete(Finish finish) {
  finish_ = std::move(finish);
  completed_.store(true, std::memory_order_release);
  if (arrivals_.fetch_add(1, std::memory_order_acq_rel) == 1 && wake_) wake_();
}

Resume Reply::defer() {
  if (!deferral_) deferral_ = std::make_shared<Deferral>();
  return Resume(deferral_);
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

void Reply::whenRoomToSpool(Deferral::Finish make) {
  body_started_ = true;
  // Most bodies fit in memory and need no place: made at once, they take
  // one only if they grow into a file.
  spool_ = std::make_unique<ReplySpool>(budget_, false);
  try {
    make(*this);
    return;
  } catch (const SpoolWait&) {
    // No place for its file now: what was made goes, and the body is made
    // afresh once a place is had (from a later read of the store, of which
    // the client sees only that one).
  }
  spool_.reset();
  spooled_chunks_.clear();
  SpoolBudget* budget = budget_;
  auto start = std::make_shared<Deferral::Finish>(
      [make = std::move(make), budget](Reply& reply) {
        reply.spool_ = std::make_unique<ReplySpool>(budget, true);
        make(reply);
      });
  auto state = std::make_shared<Deferral>();
  // The reply is deferred meanwhile, and the grant (on the thread that freed
  // room) completes it, so the body is made on a worker.
  if (budget->enter([state, start] { state->complete(*start); })) {
    (*start)(*this);
    return;
  }
  deferral_ = std::move(state);
}

void Reply::writePiece(std::string_view piece) {
  body_started_ = true;
  if (!spool_) spool_ = std::make_unique<ReplySpool>(nullptr, false);
  // An empty piece adds no chunk, as an empty stream piece adds none.
  if (piece.empty()) return;
  if (spooled_chunks_.empty()) {
    spooled_chunks_.push_back(piece.size());
  } else if (spooled_chunks_.size() == 1 && spooled_chunks_.front() < kWholeStreamLimit) {
    spooled_chunks_.front() += piece.size();
  } else {
    spooled_chunks_.push_back(piece.size());
  }
  spool_->append(piece);
}

void Reply::endPieces() {
  if (!spool_) return;
  if (spooled_chunks_.size() <= 1 && spool_->size() <= kReplyBuffer) {
    // A small body is kept as write() keeps it, and sent with its length.
    std::string text = spool_->takeMemory();
    spool_.reset();
    spooled_chunks_.clear();
    buffered_ = text.size();
    body_ = std::move(text);
    return;
  }
  // A body that needed no file holds no place while it is sent.
  spool_->dropPlace();
}

bool Reply::appendSpooled(std::string& out, const ReplyPlan& plan) {
  if (send_chunk_ >= spooled_chunks_.size()) return false;
  const std::uint64_t chunk = spooled_chunks_[send_chunk_];
  if (plan.chunked && sent_in_chunk_ == 0) {
    appendNumber(out, chunk, 16);
    out.append("\r\n");
  }
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, chunk - sent_in_chunk_));
  spool_->read(sent_, count, out);
  sent_ += count;
  sent_in_chunk_ += count;
  spool_->sentUpTo(sent_);
  if (sent_in_chunk_ == chunk) {
    if (plan.chunked) out.append("\r\n");
    ++send_chunk_;
    sent_in_chunk_ = 0;
    if (send_chunk_ == spooled_chunks_.size()) {
      if (plan.chunked) out.append(kLastChunk);
      finished_ = true;
      // The file and its place go at once, not when the connection moves on.
      spool_.reset();
    }
  }
  return true;
}

bool Reply::hasLength() const {
  if (header("Content-Length") != nullptr) return true;
  if (!spooled_chunks_.empty()) return false;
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
  const std::string_view first_bytes = spool_ ? spool_->head() : std::string_view(body_);
  if (header("Content-Type") == nullptr && header("Content-Encoding") == nullptr &&
      !first_bytes.empty()) {
    out.append("Content-Type: ").append(detectContentType(first_bytes)).append("\r\n");
  }
  if (!plan.server_connection.empty()) {
    out.append("Connection: ").append(plan.server_connection).append("\r\n");
  }
  if (plan.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

void Reply::appendBody(std::string& out, const ReplyPlan& plan) {
  if (head_only_) {
    // Nothing of the body goes out: its file and place go now.
    spool_.reset();
    return;
  }
  if (!spooled_chunks_.empty()) return;  // sent piece by piece by appendMore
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
  if (head_only_) return false;
  if (!spooled_chunks_.empty()) return appendSpooled(out, plan);
  if (!source_) return false;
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
