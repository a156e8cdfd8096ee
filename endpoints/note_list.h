// The note list text: the JSON body of a successful /get, an array of
// [id, text] string pairs. Bytes that are not well-formed UTF-8 come out as
// "\ufffd", so the text is always valid UTF-8 whatever the store holds. Pure
// functions; the returned text is owned by the caller. Safe to call from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "notes/note_store.h"

namespace notesd::endpoints {

// Appends `bytes` to `out` as a JSON string: quotes around it; the quote and
// backslash escaped by a backslash; \b \t \n \f \r; other control bytes and
// < > & as \u00xx (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029;
// every other well-formed UTF-8 sequence and all other bytes below 0x80
// (DEL included) unchanged; each byte at which no well-formed sequence begins
// as "\ufffd", the byte after it examined afresh. Never fails.
void appendJsonString(std::string& out, std::string_view bytes);

// "[" then the pairs as ["id","text"] joined by "," then "]"; "[]" for none.
// No white space anywhere and no line end. Never fails.
std::string noteListText(const std::vector<notesd::notes::NotePair>& notes);

}  // namespace notesd::endpoints
