#include "handler/reply.h"

#include <algorithm>

#include "base/ascii.h"
#include "http/reply_texts.h"

namespace notesd::handler {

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
  if (!body_started_) written_.status = status;
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  // Once a chunk has left the buffer the head is on its way: later headers
  // would not be seen.
  if (!written_.chunks.empty()) return;
  std::string canonical = http::canonicalHeaderName(name);
  std::erase_if(written_.headers,
                [&](const auto& h) { return base::equalsIgnoreCase(h.first, canonical); });
  written_.headers.emplace_back(std::move(canonical), std::string(value));
}

const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : written_.headers) {
    if (base::equalsIgnoreCase(h.first, name)) return &h.second;
  }
  return nullptr;
}

void Reply::write(std::string_view bytes) {
  // The first write fixes the status.
  body_started_ = true;
  std::string& body = written_.body;
  while (bytes.size() > kReplyBuffer - buffered_) {
    if (buffered_ == 0) {
      body.append(bytes);
      written_.chunks.push_back(bytes.size());
      return;
    }
    const std::size_t room = kReplyBuffer - buffered_;
    body.append(bytes.substr(0, room));
    written_.chunks.push_back(kReplyBuffer);
    buffered_ = 0;
    bytes.remove_prefix(room);
  }
  body.append(bytes);
  buffered_ += bytes.size();
}

void Reply::writeTaken(std::string bytes) {
  if (!written_.body.empty() || buffered_ != 0) {
    write(bytes);
    return;
  }
  // Kept exactly as write() would keep it in an empty buffer.
  body_started_ = true;
  if (bytes.size() > kReplyBuffer) {
    written_.chunks.push_back(bytes.size());
  } else {
    buffered_ = bytes.size();
  }
  written_.body = std::move(bytes);
}

void Reply::writeStream(BodySource source) {
  std::string text;
  bool more = true;
  while (more && text.size() < kWholeStreamLimit) more = source(text, kStreamPiece);
  // Nothing written before it (the listing's case): the text becomes the
  // body as it stands.
  writeTaken(std::move(text));
  if (more) written_.rest = std::move(source);
}

void Reply::spoolPieces(PieceMaker& make) {
  body_started_ = true;
  pieces_.spool(*this, make);
}

void Reply::writePiece(std::string_view piece) {
  body_started_ = true;
  pieces_.add(piece);
}

void Reply::takePiece(std::string& piece) {
  body_started_ = true;
  pieces_.take(piece);
}

void Reply::endPieces() { pieces_.end(*this); }

}  // namespace notesd::handler
