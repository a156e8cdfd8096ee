// For the store's tests: a user's listing gathered into a list through
// NoteStore::listNotes, as the /get endpoint reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "notes/note_store.h"

namespace notesd::notes {

inline base::Result<std::vector<NotePair>> listedNotes(NoteStore& store, std::string_view user,
                                                       std::int64_t limit) {
  std::vector<NotePair> notes;
  base::Status listed =
      store.listNotes(user, limit, [&](std::string_view id, std::string_view data) {
        notes.push_back(NotePair{std::string(id), std::string(data)});
      });
  if (!listed.ok()) return base::Result<std::vector<NotePair>>::failure(std::move(listed));
  return notes;
}

}  // namespace notesd::notes
