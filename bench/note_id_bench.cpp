// Cost of minting a note id (clock read and the two locks; the first id's
// random reads and link dump happen before timing starts) and of its text.
#include <benchmark/benchmark.h>

#include "ids/note_id.h"

namespace notesd::ids {
namespace {

void BM_NewNoteId(benchmark::State& state) {
  NoteIdGenerator& generator = processIdGenerator();
  if (state.thread_index() == 0) benchmark::DoNotOptimize(generator.newNoteId());
  for (auto _ : state) {
    benchmark::DoNotOptimize(generator.newNoteId());
  }
  state.SetItemsProcessed(state.iterations());
}
// Several threads show what contention on the time lock costs.
BENCHMARK(BM_NewNoteId)->ThreadRange(1, 8)->UseRealTime();

void BM_NoteIdText(benchmark::State& state) {
  NoteId id = processIdGenerator().newNoteId();
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(noteIdText(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoteIdText);

}  // namespace
}  // namespace notesd::ids

BENCHMARK_MAIN();
