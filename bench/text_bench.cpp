// Speed of the text work on the request path: the note list text of a /get
// reply and the split of a typical query.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "endpoints/note_list.h"
#include "http/form.h"
#include "server/params.h"

namespace {

using notesd::notes::NotePair;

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

void BM_NoteListText(benchmark::State& state) {
  const std::vector<NotePair> notes = sampleNotes();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = notesd::endpoints::noteListText(notes);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NoteListText);

void BM_SplitFormQuery(benchmark::State& state) {
  const std::string query = "user=ann&data=hello+world&max=10";
  for (auto _ : state) {
    const notesd::server::Params params(std::nullopt, query);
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
