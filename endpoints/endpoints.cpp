#include "endpoints/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "endpoints/decimal.h"
#include "endpoints/note_list.h"

namespace notesd::endpoints {
namespace {

constexpr std::int64_t kDefaultMax = 100;

// A rejected request: status 400 and the message, with nothing else touched.
void reject(handler::Reply& reply, std::string_view message) {
  reply.setStatus(400);
  reply.write(message);
}

// A store failure ends the process, but for running out of memory: that is
// a fault of this request, which closes its connection (with the fault entry
// in the log) while the others go on.
void stopOnFailure(const base::Status& status) {
  if (status.ok()) return;
  if (status.code() == base::StatusCode::kOutOfMemory) throw std::bad_alloc();
  base::fatalStop(status.message());
}

// The completion of a queued write: the reply waits, without a thread,
// until the write's batch is over, and is then `text` (or the stop).
notes::NoteStore::WriteDone answerWhenDone(handler::Reply& reply, std::string text) {
  return [resume = reply.defer(), text = std::move(text)](base::Status status) {
    resume.complete([status = std::move(status), text](handler::Reply& late) {
      stopOnFailure(status);
      late.write(text);
    });
  };
}

// The note list text kept for the store's listing cache: "[", then each
// pair, "," before all but the first; the reply closes it with "]".
void startListText(notes::ListingFill& fill) {
  fill.text().push_back('[');
  fill.markEnd();
}

void addListText(notes::ListingFill& fill, std::string_view id, std::string_view data) {
  // The text is at least as long as the two fields.
  if (!fill.room(id.size() + data.size())) return;
  std::string& text = fill.text();
  if (fill.rows() > 0) text.push_back(',');
  text.push_back('[');
  appendJsonString(text, id);
  text.push_back(',');
  appendJsonString(text, data);
  text.push_back(']');
  fill.markEnd();
}

std::string closedListText(std::string_view kept) {
  std::string text;
  text.reserve(kept.size() + 1);
  text.append(kept);
  text.push_back(']');
  return text;
}

}  // namespace

void serveGet(notes::NoteStore& store, handler::Request& request, handler::Reply& reply) {
  const handler::Params& params = request.params();
  if (!params.has("user")) {
    reject(reply, "This endpoint requires parameters 'user'");
    return;
  }
  const std::int64_t limit = parseInt64(params.value("max")).value_or(kDefaultMax);
  reply.setHeader("Content-Type", "text/json");
  // A listing the store has kept is the text as a read would make it now:
  // one write, framed as the spool frames a body of its size.
  if (const std::optional<notes::ListingHit> hit =
          store.cachedListing(params.value("user"), limit)) {
    reply.writeTaken(closedListText(hit->text()));
    return;
  }
  // The text is made from the rows as SQLite reads them, in one statement,
  // into the reply's spool (memory, then a temporary file): a listing of
  // large notes is never held whole in memory, neither as rows nor as text
  // (which can be six times their size). It may have to wait for room. A
  // small listing's text is also made for the store to keep.
  reply.whenRoomToSpool(
      [&store, user = std::string(params.value("user")), limit](handler::Reply& body) {
        NoteListPieces pieces(
            handler::kStreamPiece, [&body](std::string& piece) { body.takePiece(piece); },
            body.pieceBuffer());
        notes::ListingFill fill = store.startFill();
        startListText(fill);
        const base::Status listed = store.listNotes(
            user, limit,
            [&pieces, &fill](std::string_view id, std::string_view data) {
              pieces.add(id, data);
              addListText(fill, id, data);
            },
            fill);
        stopOnFailure(listed);
        pieces.finish();
        body.endPieces();
      });
}

void serveNew(notes::NoteStore& store, ids::NoteIdGenerator& id_generator,
              handler::Request& request, handler::Reply& reply) {
  const handler::Params& params = request.params();
  if (!params.has("user") || !params.has("data")) {
    reject(reply, "This endpoint requires parameters 'user' and 'data'");
    return;
  }
  ids::NoteId id = id_generator.newNoteId();
  std::string_view user = params.value("user");
  std::string_view data = params.value("data");
  std::string id_text = ids::noteIdText(id);
  store.newNote(user, data, id_text, answerWhenDone(reply, id_text));
}

void serveRemove(notes::NoteStore& store, handler::Request& request, handler::Reply& reply) {
  const handler::Params& params = request.params();
  if (!params.has("user") || !params.has("id")) {
    reject(reply, "This endpoint requires parameters 'user' and 'id'");
    return;
  }
  store.removeNote(params.value("user"), params.value("id"), answerWhenDone(reply, "OK"));
}

void serveReplace(notes::NoteStore& store, handler::Request& request, handler::Reply& reply) {
  const handler::Params& params = request.params();
  if (!params.has("user") || !params.has("data") || !params.has("id")) {
    reject(reply, "This endpoint requires parameters 'user', 'data' and 'id'");
    return;
  }
  // The delete and the insert run as one transaction: readers see the old
  // note or the new one, never neither.
  store.replaceNote(params.value("user"), params.value("data"), params.value("id"),
                    answerWhenDone(reply, "OK"));
}

void registerEndpoints(handler::Router& router, notes::NoteStore& store,
                       ids::NoteIdGenerator& id_generator) {
  router.add("/get", [&store](handler::Request& request, handler::Reply& reply) {
    serveGet(store, request, reply);
  });
  router.add("/new", [&store, &id_generator](handler::Request& request, handler::Reply& reply) {
    serveNew(store, id_generator, request, reply);
  });
  router.add("/replace", [&store](handler::Request& request, handler::Reply& reply) {
    serveReplace(store, request, reply);
  });
  router.add("/remove", [&store](handler::Request& request, handler::Reply& reply) {
    serveRemove(store, request, reply);
  });
}

}  // namespace notesd::endpoints
