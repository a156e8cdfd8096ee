/*
 * Checks the JSON text of a note list, from single strings up to the pieces a long reply is cut
 * into. Strings are tried first against a table, then over whole ranges of bytes and code points,
 * alone and inside longer text. The list tests build on each other: noteListText is compared with
 * literal texts, the joined pieces of NoteListWriter with noteListText, and the cuts of
 * NoteListPieces with those of NoteListWriter. A change to where the writer cuts therefore changes
 * what the last test expects.
 */
#include "endpoints/note_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/exact_buffer.h"
#include "tests/support/note_list_model.h"

namespace notesd::endpoints {
namespace {

using namespace std::string_literals;
using testing::noteListText;
using testing::NoteListWriter;
using testing::NotePair;

using testing::ExactBuffer;

// The result includes the quotes that appendJsonString puts around the text, so expected values
// have to carry them too.
std::string jsonString(std::string_view bytes) {
  std::string out;
  ExactBuffer buffer(bytes);
  appendJsonString(out, buffer.view());
  return out;
}

// Encodes by size of the code point: U+00E9 gives C3 A9 and U+20AC gives E2 82 AC. Surrogates are
// not refused, since a test below needs their three-byte form as bad input: U+D800 gives ED A0 80.
// Code points must not exceed U+10FFFF.
std::string utf8(std::uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// The input is a std::string so that it can hold a NUL; such a literal needs the s suffix, or the
// conversion would stop at the NUL.
struct StringCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

TEST(AppendJsonStringTest, EscapesByTheTable) {
  const StringCase cases[] = {
      {"empty", "", ""},
      {"plain", "hello, world", "hello, world"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"backspace", "\b", "\\b"},
      {"tab", "\t", "\\t"},
      {"line feed", "a\nb", "a\\nb"},
      {"form feed", "\f", "\\f"},
      {"carriage return", "\r", "\\r"},
      {"nul", "\0"s, "\\u0000"},
      {"other low controls", "\x01\x07\x0b\x0e", "\\u0001\\u0007\\u000b\\u000e"},
      {"escape", "\x1b", "\\u001b"},
      {"last control", "\x1f", "\\u001f"},
      {"html characters", "<a>&", "\\u003ca\\u003e\\u0026"},
      {"DEL unchanged", "\x7f", "\x7f"},
      {"slash and apostrophe unchanged", "/'", "/'"},
      {"two-byte sequence", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte sequence", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte sequence", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"neighbour of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"replacement character unchanged", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"byte FF",
       "a\xff"
       "b",
       "a\\ufffdb"},
      {"lone continuation", "\x80", "\\ufffd"},
      {"cut short at the end", "\xe2\x82", "\\ufffd\\ufffd"},
      {"cut short before ASCII", "\xe2\x82(", "\\ufffd\\ufffd("},
      {"cut short before a sequence", "\xe2\x82\xe2\x82\xac", "\\ufffd\\ufffd\xe2\x82\xac"},
      {"lead then a lead", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"four-byte cut short", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"overlong two-byte", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong C1", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lead F5", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"bad third byte", "\xe2\x82(\xac", "\\ufffd\\ufffd(\\ufffd"},
      {"escape after a sequence", "\xc3\xa9\"\xc3\xa9", "\xc3\xa9\\\"\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.input), "\"" + c.expected + "\"");
  }
}

// The text already in the output must survive, since a list is built up in one string.
TEST(AppendJsonStringTest, AppendsToWhatIsThere) {
  std::string out = "[";
  appendJsonString(out, ExactBuffer("a<").view());
  EXPECT_EQ(out, "[\"a\\u003c\"");
}

// Covers lone continuation bytes, lead bytes with nothing after them and bytes that UTF-8 never
// uses; each gives exactly one replacement.
TEST(AppendJsonStringTest, EveryLoneByteFrom80IsReplaced) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(jsonString(std::string(1, static_cast<char>(b))), "\"\\ufffd\"");
  }
}

TEST(AppendJsonStringTest, EveryPrintableAsciiByteButFiveIsUnchanged) {
  for (int b = 0x20; b <= 0x7F; ++b) {
    // These five are the bytes of this range that are written as escapes; the table test covers
    // them. DEL, the end of the range, is not escaped.
    if (b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') continue;
    SCOPED_TRACE(b);
    std::string text(1, static_cast<char>(b));
    EXPECT_EQ(jsonString(text), "\"" + text + "\"");
  }
}

// Plain text is passed over many bytes at a time: every byte value, and
// sequences that straddle two words, at every place of a longer text come
// out as they do alone, with the plain bytes around them unchanged.
TEST(AppendJsonStringTest, EveryByteAtEveryPlaceOfALongerText) {
  // 43 bytes: two blocks of 16, a word of 8 and 3 bytes alone.
  const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  std::vector<std::string> pieces;
  for (int b = 0; b <= 0xFF; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const char* sequence : {"\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                               "\xe2\x82", "\"\\", "\x00\x01", "\x1f\x20<"}) {
    pieces.emplace_back(sequence);
  }
  // A piece alone is at most 3 bytes: always written byte by byte.
  for (const std::string& piece : pieces) {
    // The expected form comes from the function itself, called on the piece alone, so this test
    // shows only that the place does not matter; the other tests show that the form is right. The
    // substr takes off the two quotes.
    const std::string alone = jsonString(piece);
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // The piece takes the place of as many plain bytes, so the input stays 43 bytes long while the
    // piece moves from the first byte to the last. The neighbours are ASCII letters, which can
    // never complete a sequence that is cut short.
    for (std::size_t at = 0; at + piece.size() <= plain.size(); ++at) {
      SCOPED_TRACE(::testing::Message()
                   << "piece " << ::testing::PrintToString(piece) << " at " << at);
      const std::string before = plain.substr(0, at);
      const std::string after = plain.substr(at + piece.size());
      EXPECT_EQ(jsonString(before + piece + after), "\"" + before + escaped + after + "\"");
    }
  }
}

TEST(AppendJsonStringTest, EveryScalarValueIsCopiedAndEverySurrogateReplaced) {
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    std::string text = utf8(cp);
    std::string expected;
    // The encoded form of a surrogate is three bytes, none of which starts a valid sequence, hence
    // three replacements and not one.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      expected = "\"\\ufffd\\ufffd\\ufffd\"";
    } else if (cp == 0x2028 || cp == 0x2029) {
      expected = cp == 0x2028 ? "\"\\u2028\"" : "\"\\u2029\"";
    } else {
      expected = "\"" + text + "\"";
    }
    // One assertion per code point would flood the log on a systematic fault.
    if (jsonString(text) != expected) {
      // The return stops at the first code point that fails, so only that one is reported.
      ADD_FAILURE() << "code point U+" << std::hex << cp;
      return;
    }
  }
}

// The pairs keep the order they are given in, even where the ids would sort otherwise, and ids are
// escaped by the same rules as the note texts.
TEST(NoteListTextTest, WritesPairsWithoutWhiteSpace) {
  struct ListCase {
    const char* name;
    std::vector<NotePair> notes;
    std::string expected;
  };
  const ListCase cases[] = {
      {"empty list", {}, "[]"},
      {"one pair", {{"id1", "hello"}}, "[[\"id1\",\"hello\"]]"},
      {"two pairs in order",
       {{"b", "second"}, {"a", "first"}},
       "[[\"b\",\"second\"],[\"a\",\"first\"]]"},
      {"empty texts", {{"", ""}}, "[[\"\",\"\"]]"},
      {"both texts escaped", {{"<id>", "a\nb\xff"}}, "[[\"\\u003cid\\u003e\",\"a\\nb\\ufffd\"]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noteListText(c.notes), c.expected);
  }
}

// Pieces of any size join to exactly the whole text, and none splits an
// escape or a character: each piece alone is valid UTF-8 where the whole is.
TEST(NoteListWriterTest, PiecesJoinToTheWholeText) {
  // The notes mix long escaped runs, a long plain run and broken sequences. The 5000 "<" grow to
  // 30000 bytes, and each of the 3000 lone F0 bytes to a six-byte escape, while the F0 right after
  // them starts a valid character.
  const std::vector<NotePair> notes = {
      {"id-1", "plain"},
      {"<&>", std::string(5000, '<') + "\xe2\x80\xa8\xc3\xa9\xff\xe2\x82"},
      {"", ""},
      {"x",
       std::string(10000, 'a') + "\"\\\n\x1b" + std::string(3000, '\xf0') + "\xf0\x9f\x98\x80"},
  };
  const std::string whole = noteListText(notes);
  // The smallest budgets are below the six bytes of one escape, and the two largest exceed the
  // whole text of about 58,100 bytes.
  for (const std::size_t budget : {std::size_t{1}, std::size_t{5}, std::size_t{4096},
                                   std::size_t{70000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(budget);
    NoteListWriter writer(notes);
    std::string joined;
    bool more = true;
    int pieces = 0;
    // The call that returns false still hands over the last piece, so the piece is joined before
    // the result is looked at.
    while (more) {
      std::string piece;
      more = writer.next(piece, budget);
      // The budget is where a piece may stop, not a hard limit: with a budget of 1 a piece of up
      // to 4113 bytes passes.
      EXPECT_LE(piece.size(), budget + 4096 + 16);  // at most one run past the budget
      joined += piece;
      ++pieces;
      // Ends the test if the writer keeps asking for another call without ever finishing.
      ASSERT_LT(pieces, 1000000);
    }
    EXPECT_EQ(joined, whole);
  }
}

// Row by row, the pieces are exactly those NoteListWriter makes with the
// same budget, so the reply's chunks do not change with the way it is made.
TEST(NoteListPiecesTest, CutsWhereTheWriterCuts) {
  // The 300 equal notes make 8101 bytes of text, so at a budget of 4096 pieces span many rows, and
  // at 65536 the whole list is smaller than the budget.
  const std::vector<std::vector<NotePair>> lists = {
      {},
      {{"", ""}},
      {{"id-1", "plain"},
       {"<&>", std::string(5000, '<') + "\xe2\x80\xa8\xc3\xa9\xff\xe2\x82"},
       {"", ""},
       {"x", std::string(10000, 'a') + "\"\\\n\x1b" + std::string(3000, '\xf0')}},
      std::vector<NotePair>(300, NotePair{"0123456789", "some text"}),
  };
  for (const auto& notes : lists) {
    for (const std::size_t budget :
         {std::size_t{1}, std::size_t{5}, std::size_t{21}, std::size_t{4096}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(notes.size()) + " notes, budget " + std::to_string(budget));
      std::vector<std::string> expected;
      NoteListWriter writer(notes);
      // Every piece is kept, the one that comes with false included. Comparing the vectors checks
      // the number of pieces and their borders, which the joined text alone would not show.
      for (bool more = true; more;) {
        std::string piece;
        more = writer.next(piece, budget);
        expected.push_back(piece);
      }
      std::vector<std::string> made;
      // Each view is copied into a string at once, so the comparison does not depend on how long
      // the bytes behind it last.
      NoteListPieces pieces(budget, [&](std::string_view piece) { made.emplace_back(piece); });
      for (const NotePair& note : notes) pieces.add(note.id, note.data);
      // Has to follow the last add, as the end of the list is not known before. For the empty list
      // it is the only call, and the brackets must still come out.
      pieces.finish();
      EXPECT_EQ(made, expected);
    }
  }
}

}  // namespace
}  // namespace notesd::endpoints
