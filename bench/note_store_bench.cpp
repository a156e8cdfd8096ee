// The note store on a real file in WAL mode with the shipped layout
// (db/schema.sql, read at start), beside the ceiling: the store's own
// SQL run straight on SQLite, each thread on a connection of its own with its
// statement compiled once.
//
//   BM_GetNotes/N              one thread lists a user of N notes
//   BM_GetNotesThreads         K threads list random users of the fixture
//                              (1,000 users x 20 notes, limit 10, as /get?max=10)
//   BM_CeilingList             the listing's SELECT straight on SQLite
//   BM_NewNoteThreads          K threads add notes (each call durable)
//   BM_CeilingInsert           one commit per INSERT straight on SQLite; the
//                              threads take turns on a lock, so no one meets
//                              the busy handler's sleeps
//   BM_MixedThreads            K threads, 9 listings to 1 new note
//   BM_ReplaceNote/N           one thread replaces notes of a user who has N
//   BM_RemoveNote/N            one thread removes notes of a user who has N
//                              (each put back untimed); N = 20 or 100,000,
//                              two users stored among each other on one
//                              file: the lookup by (user, id) must not walk
//                              the user's notes.
//                              Run with TMPDIR=/dev/shm so the commit's sync
//                              costs nothing and the lookup shows.
//
// Threaded cases report wall-clock rates (items_per_second over all threads).
// Compare a store figure only with a ceiling from the same run: the machine
// is shared, so only ratios carry over.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "notes/note_store.h"

namespace {

namespace fs = std::filesystem;
using notesd::base::Status;
using notesd::notes::NotePair;

// A user's listing gathered into a list, as the store's tests read it.
notesd::base::Result<std::vector<NotePair>> listedNotes(notesd::notes::NoteStore& store,
                                                        std::string_view user, std::int64_t limit) {
  std::vector<NotePair> notes;
  notesd::base::Status listed =
      store.listNotes(user, limit, [&](std::string_view id, std::string_view data) {
        notes.push_back(NotePair{std::string(id), std::string(data)});
      });
  if (!listed.ok()) return notesd::base::Result<std::vector<NotePair>>::failure(std::move(listed));
  return notes;
}
using notesd::notes::NoteStore;

constexpr int kUsers = 1000;
constexpr int kNotesPerUser = 20;
constexpr std::int64_t kListLimit = 10;

// The shipped db/schema.sql; empty when it cannot be read.
std::string shippedSchema() {
  std::ifstream file(NOTESD_SCHEMA_FILE);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// As the store opens its connections: one thread at a time on each.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::string userName(int i) { return "user" + std::to_string(i); }

// A small per-thread generator for picking users.
class Pick {
 public:
  explicit Pick(int seed) : state_(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(seed + 1)) {}
  int below(int n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<int>(state_ % static_cast<std::uint64_t>(n));
  }

 private:
  std::uint64_t state_;
};

// A database file with the shipped layout, in a fresh directory that is
// removed afterwards; optionally filled with the fixture.
class BenchDatabase {
 public:
  explicit BenchDatabase(bool fill) {
    std::string pattern = (fs::temp_directory_path() / "note_store_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    file_ = dir_ / "notes.db";
    sqlite3* db = nullptr;
    const std::string schema = shippedSchema();
    if (!schema.empty() && sqlite3_open(file_.c_str(), &db) == SQLITE_OK) {
      ok_ = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      if (ok_ && fill) ok_ = fillFixture(db);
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
  static bool fillFixture(sqlite3* db) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO notes VALUES(?, ?, ?)", -1, &insert, nullptr);
    bool ok = insert != nullptr;
    for (int u = 0; ok && u < kUsers; ++u) {
      const std::string user = userName(u);
      for (int n = 0; ok && n < kNotesPerUser; ++n) {
        const std::string id = user + "-" + std::to_string(n);
        const std::string text = "a short note text of " + id;
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, user.data(), static_cast<int>(user.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
           ok;
  }

  fs::path dir_;
  fs::path file_;
  bool ok_ = false;
};

// One connection and one kept statement, for the ceiling cases.
class DirectStatement {
 public:
  DirectStatement(const std::string& file, const char* sql) {
    if (sqlite3_open_v2(file.c_str(), &db_, kOpenFlags, nullptr) != SQLITE_OK) return;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  }
  ~DirectStatement() {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  DirectStatement(const DirectStatement&) = delete;
  DirectStatement& operator=(const DirectStatement&) = delete;

  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* bytes = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// The state one threaded run shares: made by Setup before the threads start,
// dropped by Teardown after they end.
struct Shared {
  std::unique_ptr<BenchDatabase> database;
  std::unique_ptr<NoteStore> store;
  std::mutex commit_mutex;  // the ceiling's writers take turns on it
  std::atomic<std::int64_t> next_id{0};
};
Shared* shared = nullptr;

void setUpFilled(const benchmark::State&) {
  shared = new Shared;
  shared->database = std::make_unique<BenchDatabase>(true);
  shared->store = std::make_unique<NoteStore>(shared->database->file());
}

void setUpEmpty(const benchmark::State&) {
  shared = new Shared;
  shared->database = std::make_unique<BenchDatabase>(false);
  shared->store = std::make_unique<NoteStore>(shared->database->file());
}

void tearDown(const benchmark::State&) {
  delete shared;
  shared = nullptr;
}

// Thread 0 reports how many connections the store holds open at the end.
void countConnections(benchmark::State& state) {
  if (state.thread_index() == 0) {
    state.counters["connections"] = static_cast<double>(shared->store->openConnections());
  }
}

std::string nextId() { return "bench-" + std::to_string(shared->next_id++); }

void BM_GetNotes(benchmark::State& state) {
  BenchDatabase database(false);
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
    auto listed = listedNotes(store, "ann", 100);
    if (!listed.ok()) {
      state.SkipWithError(listed.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(listed.value().data());
  }
  state.SetItemsProcessed(state.iterations() * notes);
}
BENCHMARK(BM_GetNotes)->Arg(10)->Arg(100);

void BM_GetNotesThreads(benchmark::State& state) {
  if (!shared->database->ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  Pick pick(state.thread_index());
  for (auto _ : state) {
    auto listed = listedNotes(*shared->store, userName(pick.below(kUsers)), kListLimit);
    if (!listed.ok()) {
      state.SkipWithError(listed.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(listed.value().data());
  }
  countConnections(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_CeilingList(benchmark::State& state) {
  if (!shared->database->ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  DirectStatement list(shared->database->file(), "SELECT * FROM notes WHERE user = ? LIMIT ?");
  Pick pick(state.thread_index());
  for (auto _ : state) {
    const std::string user = userName(pick.below(kUsers));
    sqlite3_stmt* statement = list.get();
    bindText(statement, 1, user);
    sqlite3_bind_int64(statement, 2, kListLimit);
    std::vector<NotePair> notes;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string owner = columnText(statement, 1);
      benchmark::DoNotOptimize(owner.data());
      notes.push_back(NotePair{columnText(statement, 0), columnText(statement, 2)});
    }
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
      state.SkipWithError("the listing failed");
      break;
    }
    benchmark::DoNotOptimize(notes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NewNoteThreads(benchmark::State& state) {
  if (!shared->database->ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  Pick pick(state.thread_index());
  for (auto _ : state) {
    const std::string id = nextId();
    auto stored = shared->store->newNote(userName(pick.below(kUsers)), "a short note text", id);
    if (!stored.ok()) {
      state.SkipWithError(stored.message().c_str());
      break;
    }
  }
  countConnections(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_CeilingInsert(benchmark::State& state) {
  if (!shared->database->ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  DirectStatement insert(shared->database->file(), "INSERT INTO notes VALUES(?, ?, ?)");
  Pick pick(state.thread_index());
  const std::string text = "a short note text";
  for (auto _ : state) {
    const std::string id = nextId();
    const std::string user = userName(pick.below(kUsers));
    std::lock_guard<std::mutex> turn(shared->commit_mutex);
    sqlite3_stmt* statement = insert.get();
    bindText(statement, 1, id);
    bindText(statement, 2, user);
    bindText(statement, 3, text);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
      state.SkipWithError("the insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MixedThreads(benchmark::State& state) {
  if (!shared->database->ok()) {
    state.SkipWithError("cannot create the database");
    return;
  }
  Pick pick(state.thread_index());
  for (auto _ : state) {
    const std::string user = userName(pick.below(kUsers));
    if (pick.below(10) == 0) {
      auto stored = shared->store->newNote(user, "a short note text", nextId());
      if (!stored.ok()) {
        state.SkipWithError(stored.message().c_str());
        break;
      }
    } else {
      auto listed = listedNotes(*shared->store, user, kListLimit);
      if (!listed.ok()) {
        state.SkipWithError(listed.message().c_str());
        break;
      }
      benchmark::DoNotOptimize(listed.value().data());
    }
  }
  countConnections(state);
  state.SetItemsProcessed(state.iterations());
}

// The fixture and two more users stored among each other: "big" with
// 100,000 notes "big-<i>", and "small" with 20 notes "small-<i>", one
// stored after every 5,000 of big's, so both users' rows lie scattered
// over the same file. Null (and the state told) on failure.
constexpr std::int64_t kBigUserNotes = 100000;
std::unique_ptr<BenchDatabase> withBigUser(benchmark::State& state) {
  auto database = std::make_unique<BenchDatabase>(true);
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool ok = database->ok() && sqlite3_open(database->file().c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "INSERT INTO notes VALUES(?, ?, 'a short note text')", -1,
                               &insert, nullptr) == SQLITE_OK;
  const auto add = [&](const std::string& user, std::int64_t i) {
    const std::string id = user + "-" + std::to_string(i);
    bindText(insert, 1, id);
    bindText(insert, 2, user);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  };
  const std::int64_t gap = kBigUserNotes / kNotesPerUser;
  for (std::int64_t i = 0; ok && i < kBigUserNotes; ++i) {
    add("big", i);
    if (ok && i % gap == gap - 1) add("small", i / gap);
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) {
    state.SkipWithError("cannot create the database");
    return nullptr;
  }
  return database;
}

// The user written to by the write cases, by the argument ("small" or
// "big"), and the id of its note number `i`, spread over its notes so that
// each lookup lands elsewhere.
struct Writer {
  std::string user;
  std::int64_t notes;
  std::string id(std::int64_t i) const { return user + "-" + std::to_string((i * 7919) % notes); }
};

Writer writerFor(const benchmark::State& state) {
  if (state.range(0) == kBigUserNotes) return {"big", kBigUserNotes};
  return {"small", kNotesPerUser};
}

void BM_ReplaceNote(benchmark::State& state) {
  std::unique_ptr<BenchDatabase> database = withBigUser(state);
  if (database == nullptr) return;
  NoteStore store(database->file());
  const Writer writer = writerFor(state);
  std::int64_t i = 0;
  for (auto _ : state) {
    base::Status replaced = store.replaceNote(writer.user, "a replaced note text", writer.id(i++));
    if (!replaced.ok()) {
      state.SkipWithError(replaced.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceNote)->Arg(kNotesPerUser)->Arg(kBigUserNotes)->MeasureProcessCPUTime();

void BM_RemoveNote(benchmark::State& state) {
  std::unique_ptr<BenchDatabase> database = withBigUser(state);
  if (database == nullptr) return;
  NoteStore store(database->file());
  const Writer writer = writerFor(state);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string id = writer.id(i++);
    base::Status removed = store.removeNote(writer.user, id);
    state.PauseTiming();
    base::Status back = store.newNote(writer.user, "a short note text", id);
    state.ResumeTiming();
    if (!removed.ok() || !back.ok()) {
      state.SkipWithError((removed.ok() ? back : removed).message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveNote)->Arg(kNotesPerUser)->Arg(kBigUserNotes)->MeasureProcessCPUTime();

// Thread counts: one, a few, and the crowd a busy service has in flight.
void threadCounts(benchmark::internal::Benchmark* b) {
  for (const int threads : {1, 4, 16, 64}) b->Threads(threads);
  b->UseRealTime();
}

BENCHMARK(BM_GetNotesThreads)->Setup(setUpFilled)->Teardown(tearDown)->Apply(threadCounts);
BENCHMARK(BM_CeilingList)->Setup(setUpFilled)->Teardown(tearDown)->Apply(threadCounts);
BENCHMARK(BM_NewNoteThreads)->Setup(setUpEmpty)->Teardown(tearDown)->Apply(threadCounts);
BENCHMARK(BM_CeilingInsert)->Setup(setUpEmpty)->Teardown(tearDown)->Apply(threadCounts);
BENCHMARK(BM_MixedThreads)->Setup(setUpFilled)->Teardown(tearDown)->Apply(threadCounts);

}  // namespace

int main(int argc, char** argv) {
  // The store's process-wide SQLite settings only take before the library's
  // first use; in the service the store is made before anything touches
  // SQLite, so make one here first too.
  { NoteStore first(":memory:"); }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
