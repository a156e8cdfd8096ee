// The note list text: the JSON body of a successful /get, an array of
// [id, data] string pairs. Bytes that are not well-formed UTF-8 come out as
// "\ufffd", so the text is always valid UTF-8 whatever the store holds. Pure
// functions; the returned text is owned by the caller. Safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace notesd::endpoints {

// Appends `bytes` to `out` as a JSON string: quotes around it; the quote and
// backslash escaped by a backslash; \b \t \n \f \r; other control bytes and
// < > & as \u00xx (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029;
// every other well-formed UTF-8 sequence and all other bytes below 0x80
// (DEL included) unchanged; each byte at which no well-formed sequence begins
// as "\ufffd", the byte after it examined afresh. Never fails.
void appendJsonString(std::string& out, std::string_view bytes);

// Appends the content of the JSON string for `bytes` (no quotes), from
// byte `from` on, stopping at the end or after about `budget` more bytes of
// output (never inside the escape or the sequence of one character); returns
// where it stopped. Each byte is judged on the whole of `bytes`, so pieces
// joined give exactly appendJsonString's content.
std::size_t appendJsonContent(std::string& out, std::string_view bytes, std::size_t from,
                              std::size_t budget);

// The note list text made row by row as the rows are read, without holding
// them: "[" then the pairs as ["id","data"] joined by "," then "]" ("[]" for
// none; no white space anywhere, no line end), handed over in pieces of
// about `budget` bytes. A piece is cut only between the steps of the text
// (the punctuation, and runs of a field's content as appendJsonContent
// makes them with the budget left), so the cuts depend on the budget and
// the notes alone. One per listing; not thread-safe.
class NoteListPieces {
 public:
  // Receives each piece; it may take the text's bytes (swap them out)
  // instead of copying them. The text is cleared after the call.
  using Emit = std::function<void(std::string& piece)>;

  // `buffer`: where the pieces are made (its room is used, its text
  // dropped).
  NoteListPieces(std::size_t budget, Emit emit, std::string buffer = {});
  // Adds the next pair; the texts need only live during the call.
  void add(std::string_view id, std::string_view data);
  // Closes the list and hands over the last piece.
  void finish();

 private:
  // After each step of the text: a piece that has its budget goes out.
  void stepDone();
  // Hands the piece over and starts the next one.
  void emitPiece();
  std::size_t left() const;
  // Whether the pair's text, however much of it is escaped, ends before
  // the piece's budget.
  bool fitsWhole(std::string_view id, std::string_view data) const;
  void field(std::string_view bytes, std::string_view after);

  // Room the text takes at first: a few notes of the usual size.
  static constexpr std::size_t kFirstRoom = 4096;

  const std::size_t budget_;
  const Emit emit_;
  std::string piece_;
  bool opened_ = false;
  bool any_ = false;
};

}  // namespace notesd::endpoints
