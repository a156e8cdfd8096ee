// The four endpoints, named by their paths, and their registration in the
// route table. They keep no state between requests and take no lock of their
// own; they share the store and the id generator they are given, which must
// outlive the router. A store failure ends the process (fatal stop).
#pragma once

#include "handler/reply.h"
#include "handler/request.h"
#include "handler/router.h"
#include "ids/note_id.h"
#include "notes/note_store.h"

namespace notesd::endpoints {

// /get: lists a user's notes, at most `max` of them (100 when `max` is
// absent or not a 64-bit decimal integer), as the note list text.
void serveGet(notes::NoteStore& store, handler::Request& request, handler::Reply& reply);

// /new: stores a note under a freshly minted id and answers the id.
void serveNew(notes::NoteStore& store, ids::NoteIdGenerator& id_generator, handler::Request& request,
              handler::Reply& reply);

// /remove: deletes the user's note with the id; "OK" also when there was none.
void serveRemove(notes::NoteStore& store, handler::Request& request, handler::Reply& reply);

// /replace: leaves exactly one note of the user under the id, holding the new
// text; adds it when the user had none.
void serveReplace(notes::NoteStore& store, handler::Request& request, handler::Reply& reply);

// Registers "/get", "/new", "/replace" and "/remove", in this order.
void registerEndpoints(handler::Router& router, notes::NoteStore& store,
                       ids::NoteIdGenerator& id_generator);

}  // namespace notesd::endpoints
