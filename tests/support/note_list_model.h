// The note list text made the plain way, as a model for the tests, the fuzz
// harness and the benchmark to hold endpoints::NoteListPieces against: the
// whole text at once from notes held in memory, and the same text piece by
// piece with a budget, cut where NoteListPieces must cut it. Header only, so
// the fuzz harness and the benchmark need no test library. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "endpoints/note_list.h"

namespace notesd::testing {

// One listed note: its id and its text, as stored.
struct NotePair {
  std::string id;
  std::string data;
};

// "[" then the pairs as ["id","data"] joined by "," then "]"; "[]" for none.
// No white space anywhere and no line end. Never fails.
inline std::string noteListText(const std::vector<NotePair>& notes);

// The note list text made piece by piece: the same bytes as noteListText,
// with each note let go once it is written.
class NoteListWriter {
 public:
  explicit NoteListWriter(std::vector<NotePair> notes);
  // Appends about `budget` more bytes of the text to `out`; false once the
  // text is complete (its last bytes may come with that answer).
  bool next(std::string& out, std::size_t budget);

 private:
  enum class Stage { kOpen, kPair, kId, kData, kClose, kDone };

  std::vector<NotePair> notes_;
  std::size_t note_ = 0;
  std::size_t position_ = 0;  // in the field being written
  Stage stage_ = Stage::kOpen;
};

inline std::string noteListText(const std::vector<NotePair>& notes) {
  // Room for the text unescaped, its punctuation (["","",] is 8 bytes a
  // pair) and a little for escapes, so the common note needs one allocation.
  std::size_t size = 2;
  for (const auto& note : notes) size += note.id.size() + note.data.size() + 8;
  std::string out;
  out.reserve(size + size / 8);
  out.push_back('[');
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    endpoints::appendJsonString(out, notes[i].id);
    out.push_back(',');
    endpoints::appendJsonString(out, notes[i].data);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

inline NoteListWriter::NoteListWriter(std::vector<NotePair> notes) : notes_(std::move(notes)) {}

inline bool NoteListWriter::next(std::string& out, std::size_t budget) {
  const std::size_t start = out.size();
  auto left = [&] { return budget - std::min(budget, out.size() - start); };
  while (left() > 0) {
    switch (stage_) {
      case Stage::kOpen:
        out.push_back('[');
        stage_ = notes_.empty() ? Stage::kClose : Stage::kPair;
        break;
      case Stage::kPair:
        if (note_ != 0) out.push_back(',');
        out.append("[\"");
        stage_ = Stage::kId;
        position_ = 0;
        break;
      case Stage::kId: {
        const std::string& id = notes_[note_].id;
        position_ = endpoints::appendJsonContent(out, id, position_, left());
        if (position_ == id.size()) {
          out.append("\",\"");
          stage_ = Stage::kData;
          position_ = 0;
        }
        break;
      }
      case Stage::kData: {
        NotePair& note = notes_[note_];
        position_ = endpoints::appendJsonContent(out, note.data, position_, left());
        if (position_ == note.data.size()) {
          out.append("\"]");
          // A written note is let go at once: a large listing then holds
          // about its stored size, not that and its text as well.
          std::string().swap(note.id);
          std::string().swap(note.data);
          ++note_;
          stage_ = note_ < notes_.size() ? Stage::kPair : Stage::kClose;
        }
        break;
      }
      case Stage::kClose:
        out.push_back(']');
        stage_ = Stage::kDone;
        return false;
      case Stage::kDone:
        return false;
    }
  }
  return stage_ != Stage::kDone;
}

}  // namespace notesd::testing
