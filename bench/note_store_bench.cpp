// The note store on a real file in WAL mode: listing 10 and 100 notes, and
// adding one note (a commit each).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "notes/note_store.h"

namespace {

namespace fs = std::filesystem;
using notesd::notes::NoteStore;

// A database file in WAL mode with the notes table, in a fresh directory
// that is removed afterwards.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::string pattern = (fs::temp_directory_path() / "note_store_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    file_ = dir_ / "notes.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(file_.c_str(), &db) == SQLITE_OK) {
      ok_ = sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE notes(id TEXT, user TEXT, data TEXT)",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
  }
  ~BenchDatabase() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  bool ok() const { return ok_; }
  std::string file() const { return file_.string(); }

 private:
  fs::path dir_;
  fs::path file_;
  bool ok_ = false;
};

void BM_GetNotes(benchmark::State& state) {
  BenchDatabase database;
  if (!database.ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  NoteStore store(database.file());
  const std::int64_t notes = state.range(0);
  for (std::int64_t i = 0; i < notes; ++i) {
    const std::string id = "note-" + std::to_string(i);
    if (!store.newNote("ann", "a short note text " + id, id).ok()) {
      state.SkipWithError("cannot add a note");
      return;
    }
  }
  // Another user's notes, so the listing filters.
  if (!store.newNote("bob", "not listed", "bob-1").ok()) {
    state.SkipWithError("cannot add a note");
    return;
  }
  for (auto _ : state) {
    auto listed = store.getNotes("ann", 100);
    if (!listed.ok()) {
      state.SkipWithError(listed.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(listed.value().data());
  }
  state.SetItemsProcessed(state.iterations() * notes);
}
BENCHMARK(BM_GetNotes)->Arg(10)->Arg(100);

void BM_NewNote(benchmark::State& state) {
  BenchDatabase database;
  if (!database.ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  NoteStore store(database.file());
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "note-" + std::to_string(n++);
    if (!store.newNote("ann", "a short note text", id).ok()) {
      state.SkipWithError("cannot add a note");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewNote);

}  // namespace

BENCHMARK_MAIN();
