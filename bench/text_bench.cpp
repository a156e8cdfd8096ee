// Speed of the text work on the request path: the note list text of a /get
// reply and the split of a typical query.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "endpoints/note_list.h"
#include "handler/params.h"
#include "handler/reply.h"
#include "http/form.h"

namespace {

struct NotePair {
  std::string id;
  std::string data;
};

// 100 notes of about 40 bytes each: mostly ASCII, with now and then a quote,
// a line feed, an HTML character or a two- or three-byte UTF-8 character.
std::vector<NotePair> sampleNotes() {
  const char* const texts[] = {
      "buy milk, eggs and bread before friday!!",
      "call \"mom\" about the trip\nand the car",
      "caf\xc3\xa9 at 10 <with> ann & bob, room 4",
      "remember: 3 \xe2\x82\xac for the parking ticket",
      "plain note text without anything special",
  };
  std::vector<NotePair> notes;
  for (int i = 0; i < 100; ++i) {
    notes.push_back({"6ba7b810-9dad-11d1-80b4-00c04fd430c" + std::to_string(i % 10), texts[i % 5]});
  }
  return notes;
}

// Makes the note list text of `notes` once per iteration, row by row in
// pieces of the reply's size, as /get makes it.
void listNotes(benchmark::State& state, const std::vector<NotePair>& notes) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    notesd::endpoints::NoteListPieces pieces(notesd::handler::kStreamPiece,
                                             [&bytes](std::string& piece) {
                                               bytes += piece.size();
                                               benchmark::DoNotOptimize(piece.data());
                                             });
    for (const NotePair& note : notes) pieces.add(note.id, note.data);
    pieces.finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_NoteListText(benchmark::State& state) { listNotes(state, sampleNotes()); }
BENCHMARK(BM_NoteListText);

// 10 notes as /get?max=10 lists them from a file grown by use: texts of 40
// to 200 bytes, most plain ASCII, one in four with a byte to escape or a
// two-byte UTF-8 letter.
std::vector<NotePair> grownNotes() {
  std::vector<NotePair> notes;
  std::uint32_t state = 12345;
  const auto next = [&state] { return state = state * 1103515245 + 12345; };
  const char* const specials[] = {"\"", "\n", "<", "\xc3\xa9"};
  for (int i = 0; i < 10; ++i) {
    std::string text;
    const std::size_t length = 40 + (next() >> 8) % 161;
    while (text.size() < length) text += static_cast<char>('a' + (next() >> 8) % 26);
    if (i % 4 == 0) text.insert(length / 2, specials[(i / 4) % 4]);
    notes.push_back({"6ba7b810-9dad-11d1-80b4-00c04fd430c" + std::to_string(i), text});
  }
  return notes;
}

void BM_NoteListTextGrown(benchmark::State& state) { listNotes(state, grownNotes()); }
BENCHMARK(BM_NoteListTextGrown);

void BM_SplitFormQuery(benchmark::State& state) {
  const std::string query = "user=ann&data=hello+world&max=10";
  for (auto _ : state) {
    const notesd::handler::Params params(std::nullopt, query);
    std::string_view user = params.value("user");
    std::string_view data = params.value("data");
    benchmark::DoNotOptimize(user);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}
BENCHMARK(BM_SplitFormQuery);

}  // namespace

BENCHMARK_MAIN();
