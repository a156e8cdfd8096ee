#include "server/outgoing_reply.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "http/reply_texts.h"

namespace notesd::server {

using handler::Deferral;
using handler::Reply;

namespace {

// Orders the handler's headers by name, those of one name as they were set.
// An insertion sort: a reply has a few headers, and std::stable_sort would
// allocate a buffer for them on every reply.
void sortByName(std::vector<std::pair<std::string, std::string>>& headers) {
  for (std::size_t i = 1; i < headers.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && headers[i].first < headers[j - 1].first) --j;
    if (j == i) continue;
    std::rotate(headers.begin() + static_cast<std::ptrdiff_t>(j),
                headers.begin() + static_cast<std::ptrdiff_t>(i),
                headers.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

// Cuts the handler's maker short once its body found no room: what it would
// make after that is dropped, and the maker (a listing, in the store's loop
// over its rows) has no other way to stop. Thrown by add() and take() only,
// and only while makeBody runs the maker, which catches it.
struct MakerStopped {};

}  // namespace

void OutgoingReply::keepAsSpare(std::string& body) {
  if (spare_ != nullptr && body.capacity() > spare_->capacity() &&
      body.capacity() <= WorkerBuffers::kKept) {
    body.clear();
    spare_->swap(body);
  }
  std::string().swap(body);
}

std::string OutgoingReply::pieceBuffer() {
  std::string buffer;
  if (spare_ != nullptr) buffer.swap(*spare_);
  return buffer;
}

void OutgoingReply::spool(Reply& reply, handler::PieceMaker& make) {
  // Most bodies fit in memory and need no place: made at once, they take
  // one only if they grow into a file. Without room for its file now, the
  // body is made afresh once room is had (from a later read of what it
  // lists, of which the client sees only that one).
  const bool hand_off = budget_ != nullptr && budget_->handsOffSpills();
  const std::optional<SpoolWait> wait = makeBody(
      reply, SpoolGrant{}, [&make](Reply& body) { make.run(body); }, hand_off);
  if (!wait) return;
  auto kept = std::make_shared<Deferral::Finish>(make.keep());
  if (wait->hand_off) {
    // Too long to make on a worker: deferred on a completion that is in
    // already, whose finish (run by a producer) makes the body afresh and
    // asks for room as a body made at once does.
    auto state = std::make_shared<Deferral>();
    state->complete([this, kept](Reply& late) { makeGranted(late, kept, SpoolGrant{}, false); });
    body_to_make_ = true;
    reply.deferTo(std::move(state));
    return;
  }
  waitForRoom(reply, std::move(kept), wait->size, false);
}

std::optional<SpoolWait> OutgoingReply::makeBody(Reply& reply, SpoolGrant grant,
                                                 const Deferral::Finish& make, bool hand_off) {
  spool_.emplace(budget_, grant, socket_, hand_off);
  waits_.reset();
  try {
    make(reply);
  } catch (const MakerStopped&) {
  }
  if (!waits_) {
    if (spool_) spool_->madeWhole();
    return std::nullopt;
  }
  spool_.reset();
  chunks_.clear();
  return std::exchange(waits_, std::nullopt);
}

void OutgoingReply::waitForRoom(Reply& reply, std::shared_ptr<Deferral::Finish> make,
                                std::uint64_t need, bool first) {
  auto state = std::make_shared<Deferral>();
  auto grant = std::make_shared<SpoolGrant>();
  auto start = std::make_shared<Deferral::Finish>(
      [this, make, grant](Reply& late) { makeGranted(late, make, *grant); });
  // The reply is deferred meanwhile, and the grant (on the thread that freed
  // room) completes it; the body is made by whoever runs the completion
  // (a producer, in the server).
  SpoolGrant now;
  if (budget_->enter(
          need, first,
          [state, start, grant](SpoolGrant given) {
            *grant = given;
            state->complete(*start);
          },
          &now)) {
    makeGranted(reply, make, now);
    return;
  }
  body_to_make_ = true;
  reply.deferTo(std::move(state));
}

void OutgoingReply::makeGranted(Reply& reply, const std::shared_ptr<Deferral::Finish>& make,
                                SpoolGrant grant, bool waited) {
  body_to_make_ = false;
  const std::optional<SpoolWait> wait = makeBody(reply, grant, *make, false);
  if (!wait) return;
  if (!waited) {
    waitForRoom(reply, make, wait->size, false);
    return;
  }
  // The room it had was not enough (the body grew, or the file system
  // filled meanwhile): it asks for at least twice as much the next time, so
  // it never spins on room that is always a little short.
  const std::uint64_t had = grant.reserved + kSpoolMemory;
  waitForRoom(reply, make, std::max(wait->size, 2 * had), true);
}

bool OutgoingReply::countPiece(std::size_t size) {
  if (!spool_) spool_.emplace(nullptr, false);
  // An empty piece adds no chunk, as an empty stream piece adds none.
  if (size == 0) return false;
  if (chunks_.empty()) {
    chunks_.push_back(size);
  } else if (chunks_.size() == 1 && chunks_.front() < handler::kWholeStreamLimit) {
    chunks_.front() += size;
  } else {
    chunks_.push_back(size);
  }
  return true;
}

void OutgoingReply::add(std::string_view piece) {
  if (countPiece(piece.size())) stopOn(spool_->append(piece));
}

void OutgoingReply::take(std::string& piece) {
  if (countPiece(piece.size())) stopOn(spool_->appendTaken(piece));
}

void OutgoingReply::stopOn(std::optional<SpoolWait> wait) {
  if (!wait) return;
  waits_ = wait;
  throw MakerStopped{};
}

void OutgoingReply::end(Reply& reply) {
  if (!spool_) return;
  if (chunks_.size() <= 1 && spool_->size() <= handler::kReplyBuffer) {
    // A small body is kept as write() keeps it, and sent with its length.
    std::string text = spool_->takeMemory();
    spool_.reset();
    chunks_.clear();
    reply.writeTaken(std::move(text));
    return;
  }
  // A body that needed no file holds no place while it is sent.
  spool_->dropPlace();
}

bool OutgoingReply::sendsLength(const Reply& reply) const {
  if (reply.header("Content-Length") != nullptr) return true;
  if (!chunks_.empty()) return false;
  // HEAD too: it carries the length GET would get, "0" for an empty body.
  const Reply::Written& written = reply.written();
  return written.chunks.empty() && !written.rest;
}

bool OutgoingReply::frame(Reply& reply, const http::ReplyPlan& plan, bool http11,
                          std::string& out) {
  if (head_framed_) return appendNext(reply, plan, out);
  head_framed_ = true;
  out.reserve(out.size() + firstFrameSize(reply));
  appendHead(reply, plan, http11, out);
  appendHeldBody(reply, plan, out);
  return true;
}

std::size_t OutgoingReply::firstFrameSize(const Reply& reply) const {
  // The lines we add ourselves (status, Date, length, type, Connection,
  // coding) take well under this.
  constexpr std::size_t kOwnLines = 224;
  // A chunk's size line and its CRLF, and the last chunk.
  constexpr std::size_t kChunkFraming = 16 + 2 + 2;
  const Reply::Written& written = reply.written();
  std::size_t size = kOwnLines;
  for (const auto& [name, value] : written.headers) size += name.size() + value.size() + 4;
  if (!reply.headOnly() && chunks_.empty()) {
    size +=
        written.body.size() + (written.chunks.size() + 1) * kChunkFraming + http::kLastChunk.size();
  }
  return size;
}

void OutgoingReply::appendHead(Reply& reply, const http::ReplyPlan& plan, bool http11,
                               std::string& out) const {
  Reply::Written& written = reply.written();
  auto& headers = written.headers;
  if (plan.drop_handler_connection) {
    std::erase_if(headers,
                  [](const auto& h) { return base::equalsIgnoreCase(h.first, "Connection"); });
  }
  sortByName(headers);
  http::appendStatusLine(out, http11, written.status);
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (reply.header("Date") == nullptr) {
    out.append("Date: ");
    http::appendHttpDate(out);
    out.append("\r\n");
  }
  if (reply.header("Content-Length") == nullptr && sendsLength(reply)) {
    out.append("Content-Length: ");
    http::appendDecimal(out, written.body.size());
    out.append("\r\n");
  }
  const std::string_view first_bytes = spool_ ? spool_->head() : std::string_view(written.body);
  if (reply.header("Content-Type") == nullptr && reply.header("Content-Encoding") == nullptr &&
      !first_bytes.empty()) {
    out.append("Content-Type: ").append(http::detectContentType(first_bytes)).append("\r\n");
  }
  if (!plan.server_connection.empty()) {
    out.append("Connection: ").append(plan.server_connection).append("\r\n");
  }
  if (plan.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

void OutgoingReply::appendHeldBody(Reply& reply, const http::ReplyPlan& plan, std::string& out) {
  if (reply.headOnly()) {
    // Nothing of the body goes out: its file and place go now.
    spool_.reset();
    return;
  }
  if (!chunks_.empty()) return;  // sent piece by piece by appendSpooled
  Reply::Written& written = reply.written();
  if (!plan.chunked) {
    out.append(written.body);
  } else {
    std::string_view rest = written.body;
    for (const std::size_t size : written.chunks) {
      http::appendChunk(out, rest.substr(0, size));
      rest.remove_prefix(size);
    }
    http::appendChunk(out, rest);
    if (!written.rest) out.append(http::kLastChunk);
  }
  // What went out is no longer needed; a streamed body holds only a piece.
  keepAsSpare(written.body);
}

bool OutgoingReply::appendNext(Reply& reply, const http::ReplyPlan& plan, std::string& out) {
  if (reply.headOnly()) return false;
  if (!chunks_.empty()) return appendSpooled(plan, out);
  handler::BodySource& source = reply.written().rest;
  if (!source) return false;
  std::string piece;
  const bool more = source(piece, handler::kStreamPiece);
  if (plan.chunked) {
    http::appendChunk(out, piece);
  } else {
    out.append(piece);
  }
  if (!more) {
    source = nullptr;
    if (plan.chunked) out.append(http::kLastChunk);
  }
  return true;
}

bool OutgoingReply::appendSpooled(const http::ReplyPlan& plan, std::string& out) {
  if (send_chunk_ >= chunks_.size()) return false;
  const std::uint64_t chunk = chunks_[send_chunk_];
  if (plan.chunked && sent_in_chunk_ == 0) {
    http::appendChunkHead(out, chunk);
  }
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>(handler::kStreamPiece, chunk - sent_in_chunk_));
  spool_->read(sent_, count, out);
  sent_ += count;
  sent_in_chunk_ += count;
  spool_->sentUpTo(sent_);
  if (sent_in_chunk_ == chunk) {
    if (plan.chunked) out.append("\r\n");
    ++send_chunk_;
    sent_in_chunk_ = 0;
    if (send_chunk_ == chunks_.size()) {
      if (plan.chunked) out.append(http::kLastChunk);
      // The file and its place go at once, not when the connection moves on.
      spool_.reset();
    }
  }
  return true;
}

}  // namespace notesd::server
