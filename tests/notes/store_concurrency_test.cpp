// Many threads straight through one NoteStore, as the service's request
// threads use it. Every call must succeed: the busy timeout and the store's
// write queue absorb the lock conflicts between its pooled connections.
// Then the group commit's batches, formed on purpose: a connection of the
// test's own holds the write lock while the store's writers queue.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "notes/committer.h"
#include "notes/note_store.h"
#include "tests/notes/listed_notes.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace notesd::notes {
namespace {

namespace fs = std::filesystem;
using testing::execSql;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kRollbackJournalTable = "CREATE TABLE notes(id TEXT, user TEXT, data TEXT)";
constexpr const char* kWalTable =
    "PRAGMA journal_mode=WAL; CREATE TABLE notes(id TEXT, user TEXT, data TEXT)";

// Each run lasts about this long (or until its operation cap), under
// sanitizers too; nothing depends on how much gets done. It stays well below
// the busy timeout on purpose: in the rollback journal a writer holds the
// exclusive lock from its journal sync to the end of its commit, so a write
// queue that never empties keeps readers out until it drains, and a flood
// longer than the timeout fails them with the busy error. WAL has no such
// limit.
constexpr auto kRunFor = std::chrono::seconds(2);
constexpr int kMaxRoundsPerThread = 400;

// More threads than cores, so that the scheduler interleaves them freely.
int threadCount() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(6, 2 * cores + 2);
}

// Failures seen by any thread: how many, and the first one's text.
class Failures {
 public:
  void add(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_++ == 0) first_ = std::move(message);
  }
  void check(const base::Status& status) {
    if (!status.ok()) add(status.message());
  }
  void expectNone() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(count_, 0) << "first: " << first_;
  }

 private:
  std::mutex mutex_;  // guards count_ and first_
  int count_ = 0;
  std::string first_;
};

// Appended, not "w" + text: g++ 12 at -O3 reports a false overlap for the latter.
std::string ownerOf(int writer) { return std::string("w").append(std::to_string(writer)); }

// Writers add notes under their own name, replace some and add and remove
// others, while readers list the writers' notes. At the end each writer's
// listing holds exactly the notes it kept.
void writeAndReadTogether(const char* table) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, table);
  // Far fewer connections than threads: the calls take turns on them.
  constexpr std::size_t kConnections = 4;
  NoteStore store(file.string(), kConnections);
  std::atomic<std::size_t> most_open{0};
  const int writers = threadCount();
  const int readers = threadCount();
  const Clock::time_point deadline = Clock::now() + kRunFor;
  std::vector<std::set<std::string>> kept(static_cast<std::size_t>(writers));
  std::atomic<int> writing{writers};
  Failures failures;

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string user = ownerOf(w);
      std::set<std::string>& mine = kept[static_cast<std::size_t>(w)];
      for (int round = 0; round < kMaxRoundsPerThread && Clock::now() < deadline; ++round) {
        const std::string id = user + "-" + std::to_string(round);
        failures.check(store.newNote(user, "text " + id, id));
        mine.insert(id);
        // Committed before the call returned: the next read sees it.
        if (round % 4 == 0) {
          base::Result<std::vector<NotePair>> listed = listedNotes(store, user, -1);
          if (listed.ok() && std::none_of(listed.value().begin(), listed.value().end(),
                                          [&](const NotePair& note) { return note.id == id; })) {
            failures.add("note " + id + " missing right after newNote returned");
          }
        }
        if (round % 3 == 0) {
          failures.check(store.newNote(user, "passing", id + "-gone"));
          failures.check(store.removeNote(user, id + "-gone"));
        }
        if (round % 5 == 0) failures.check(store.replaceNote(user, "replaced", id));
      }
      --writing;
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      const std::string user = ownerOf(r % writers);
      while (writing.load() > 0) {
        base::Result<std::vector<NotePair>> listed = listedNotes(store, user, r % 2 == 0 ? -1 : 50);
        std::size_t seen = most_open.load();
        const std::size_t open = store.openConnections();
        while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
        }
        if (!listed.ok()) {
          failures.add(listed.message());
          continue;
        }
        for (const NotePair& note : listed.value()) {
          if (!note.id.starts_with(user + "-")) failures.add("foreign note " + note.id);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  failures.expectNone();

  for (int w = 0; w < writers; ++w) {
    SCOPED_TRACE(ownerOf(w));
    base::Result<std::vector<NotePair>> listed = listedNotes(store, ownerOf(w), -1);
    ASSERT_TRUE(listed.ok()) << listed.message();
    std::set<std::string> ids;
    for (const NotePair& note : listed.value()) ids.insert(note.id);
    EXPECT_EQ(ids, kept[static_cast<std::size_t>(w)]);
    EXPECT_EQ(listed.value().size(), ids.size());  // no id twice
  }
  // Never more open than the set; every connection came back.
  EXPECT_LE(most_open.load(), kConnections);
  EXPECT_LE(store.idleConnections(), kConnections);
  EXPECT_EQ(store.openConnections(), store.idleConnections());
}

// Many threads replace the same note while readers list its owner: each
// listing shows the note exactly once, never missing and never doubled.
void replaceOneNoteTogether(const char* table) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, table);
  execSql(file, "INSERT INTO notes VALUES('same', 'r', 'initial')");
  NoteStore store(file.string());
  const int replacers = threadCount();
  const int readers = threadCount();
  const Clock::time_point deadline = Clock::now() + kRunFor;
  std::atomic<int> replacing{replacers};
  Failures failures;

  std::vector<std::thread> threads;
  for (int t = 0; t < replacers; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kMaxRoundsPerThread && Clock::now() < deadline; ++round) {
        failures.check(store.replaceNote(
            "r", "text " + std::to_string(t) + "-" + std::to_string(round), "same"));
      }
      --replacing;
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      while (replacing.load() > 0) {
        base::Result<std::vector<NotePair>> listed = listedNotes(store, "r", -1);
        if (!listed.ok()) {
          failures.add(listed.message());
        } else if (listed.value().size() != 1 || listed.value()[0].id != "same") {
          failures.add("listing held " + std::to_string(listed.value().size()) + " notes");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  failures.expectNone();

  base::Result<std::vector<NotePair>> listed = listedNotes(store, "r", -1);
  ASSERT_TRUE(listed.ok()) << listed.message();
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].id, "same");
}

TEST(StoreConcurrency, WritersAndReadersInRollbackJournal) {
  writeAndReadTogether(kRollbackJournalTable);
}

TEST(StoreConcurrency, WritersAndReadersInWal) { writeAndReadTogether(kWalTable); }

TEST(StoreConcurrency, ReplacingOneNoteInRollbackJournal) {
  replaceOneNoteTogether(kRollbackJournalTable);
}

TEST(StoreConcurrency, ReplacingOneNoteInWal) { replaceOneNoteTogether(kWalTable); }

// A connection of the test's own on the file, holding SQLite's write lock
// (or a read lock) until released.
class LockHolder {
 public:
  LockHolder(const fs::path& file, const char* begin) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, begin, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~LockHolder() {
    release();
    sqlite3_close(db_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void release() {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Waits until the store has `count` writes queued.
bool awaitQueued(const NoteStore& store, std::size_t count) {
  return testing::waitFor([&] { return store.queuedWrites() == count; });
}

// The file change counter in the header: in the rollback journal it moves
// once per committed transaction.
std::uint32_t changeCounter(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  unsigned char header[28] = {};
  if (f != nullptr) {
    EXPECT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
    std::fclose(f);
  }
  return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
         (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
}

struct QueuedWrite {
  const char* name;
  std::function<base::Status(NoteStore&)> run;
  const char* expected;  // the failure text; empty for success
};

// Runs `first` until it blocks on `holder`'s write lock, queues `batch`
// behind it, then lets them all go: `batch` runs as one batch. Returns each
// write's outcome text (empty for success), `first`'s last.
std::vector<std::string> runAsOneBatch(NoteStore& store, LockHolder& holder,
                                       const QueuedWrite& first,
                                       const std::vector<QueuedWrite>& batch) {
  std::vector<std::string> outcomes(batch.size() + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { outcomes.back() = first.run(store).message(); });
  EXPECT_TRUE(awaitQueued(store, 1));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = batch[i].run(store).message(); });
    // One at a time, so the batch keeps this order.
    EXPECT_TRUE(awaitQueued(store, i + 2));
  }
  holder.release();
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

QueuedWrite insert(std::string id, std::string data, const char* expected = "") {
  return {"insert", [=](NoteStore& s) { return s.newNote("u", data, id); }, expected};
}

// As runAsOneBatch, with an insert of "first" ahead of `batch`, and checks
// each write of `batch` ended as it expects. Returns every outcome, the
// first write's last.
std::vector<std::string> runExpecting(NoteStore& store, LockHolder& holder,
                                      const std::vector<QueuedWrite>& batch) {
  std::vector<std::string> outcomes = runAsOneBatch(store, holder, insert("first", "first"), batch);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + batch[i].name);
    EXPECT_EQ(outcomes[i], batch[i].expected);
  }
  return outcomes;
}

constexpr const char* kGuardedTable =
    "CREATE TABLE notes(id TEXT UNIQUE, user TEXT, data TEXT);"
    "CREATE TRIGGER refuse BEFORE INSERT ON notes WHEN NEW.data = 'refused'"
    " BEGIN SELECT RAISE(ABORT, 'refused text'); END;"
    "CREATE TRIGGER undo_all BEFORE INSERT ON notes WHEN NEW.data = 'undo all'"
    " BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;"
    "INSERT INTO notes VALUES('taken', 'u', 'old'), ('r1', 'u', 'replace me'),"
    " ('gone', 'u', 'remove me')";

TEST(GroupCommit, AFailingWriteFailsOnlyItsCallerAndTheRestCommitsOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kGuardedTable);
  NoteStore store(file.string());
  ASSERT_TRUE(store.newNote("u", "warm", "warm").ok());
  const std::uint32_t commits_before = changeCounter(file);

  LockHolder holder(file, "BEGIN IMMEDIATE");
  const std::vector<QueuedWrite> batch = {
      insert("b1", "one"),
      insert("taken", "dup", "constraint failed: UNIQUE constraint failed: notes.id (2067)"),
      insert("b2", "two"),
      insert("b3", "refused", "constraint failed: refused text (1811)"),
      {"replace", [](NoteStore& s) { return s.replaceNote("u", "replaced", "r1"); }, ""},
      // Its insert fails, so its delete is undone too: 'taken' stays.
      {"refused replace", [](NoteStore& s) { return s.replaceNote("u", "refused", "taken"); },
       "constraint failed: refused text (1811)"},
      {"remove", [](NoteStore& s) { return s.removeNote("u", "gone"); }, ""},
      insert("b4", "four"),
  };
  const std::vector<std::string> outcomes = runExpecting(store, holder, batch);
  EXPECT_EQ(outcomes.back(), "");

  EXPECT_EQ(testing::querySql(file, "SELECT id, data FROM notes ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"b1", "one"},
                                                   {"b2", "two"},
                                                   {"b4", "four"},
                                                   {"first", "first"},
                                                   {"r1", "replaced"},
                                                   {"taken", "old"},
                                                   {"warm", "warm"}}));
  // Two transactions: the first write alone, then the whole batch.
  EXPECT_EQ(changeCounter(file) - commits_before, 2u);
  EXPECT_EQ(store.queuedWrites(), 0u);
  EXPECT_EQ(store.openConnections(), store.idleConnections());
}

TEST(GroupCommit, AWriteThatEndsTheTransactionFailsAloneAndTheOthersRunAgain) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, std::string("PRAGMA journal_mode=WAL;") + kGuardedTable);
  NoteStore store(file.string());
  LockHolder holder(file, "BEGIN IMMEDIATE");
  // RAISE(ROLLBACK) ends the whole transaction, the writes before it
  // included; they run again with the ones after it.
  const std::vector<QueuedWrite> batch = {
      insert("b1", "one"),
      insert("b2", "undo all", "constraint failed: undone (1811)"),
      insert("b3", "three"),
      insert("taken", "dup", "constraint failed: UNIQUE constraint failed: notes.id (2067)"),
      insert("b4", "undo all", "constraint failed: undone (1811)"),
      insert("b5", "five"),
  };
  (void)runExpecting(store, holder, batch);
  EXPECT_EQ(testing::querySql(file, "SELECT id FROM notes WHERE id LIKE 'b%' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"b1"}, {"b3"}, {"b5"}}));
  EXPECT_EQ(store.openConnections(), store.idleConnections());
}

// A conflict resolved by FAIL keeps what the failing statement had changed
// before it failed: here a trigger's row for an insert whose id is taken,
// and one for a removal a trigger then refuses.
constexpr const char* kFailKeepsChanges =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE notes(id TEXT UNIQUE ON CONFLICT FAIL, user TEXT, data TEXT);"
    "CREATE TABLE seen(what TEXT);"
    "CREATE TRIGGER note_seen BEFORE INSERT ON notes BEGIN INSERT INTO seen VALUES(NEW.id); END;"
    "CREATE TRIGGER kept BEFORE DELETE ON notes WHEN OLD.data = 'kept'"
    " BEGIN INSERT INTO seen VALUES('removal of ' || OLD.id); SELECT RAISE(FAIL, 'kept'); END;"
    "INSERT INTO notes VALUES('taken', 'u', 'old'), ('keep', 'u', 'kept');"
    "DELETE FROM seen";

TEST(GroupCommit, AWriteThatFailsAfterChangingRowsLeavesNoneOfThem) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kFailKeepsChanges);
  NoteStore store(file.string());
  LockHolder holder(file, "BEGIN IMMEDIATE");
  const std::vector<QueuedWrite> batch = {
      insert("b1", "one"),
      insert("taken", "dup", "constraint failed: UNIQUE constraint failed: notes.id (2067)"),
      insert("b2", "two"),
      {"refused remove", [](NoteStore& s) { return s.removeNote("u", "keep"); },
       "constraint failed: kept (1811)"},
      insert("b3", "three"),
  };
  const std::vector<std::string> outcomes = runExpecting(store, holder, batch);
  EXPECT_EQ(outcomes.back(), "");
  EXPECT_EQ(testing::querySql(file, "SELECT id, data FROM notes ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"b1", "one"},
                                                   {"b2", "two"},
                                                   {"b3", "three"},
                                                   {"first", "first"},
                                                   {"keep", "kept"},
                                                   {"taken", "old"}}));
  // Only the rows of the writes that succeeded.
  EXPECT_EQ(testing::querySql(file, "SELECT what FROM seen ORDER BY what"),
            (std::vector<std::vector<std::string>>{{"b1"}, {"b2"}, {"b3"}, {"first"}}));
  EXPECT_EQ(store.openConnections(), store.idleConnections());
}

TEST(GroupCommit, AFailedCommitFailsEveryWriteOfItsBatch) {
  // In the rollback journal a commit needs every reader gone; one that
  // stays past the busy timeout (5 s) fails the commit. Two commits wait
  // here: the first write's, then the batch's.
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kRollbackJournalTable);
  NoteStore store(file.string());
  LockHolder writer(file, "BEGIN IMMEDIATE");
  LockHolder reader(file, "BEGIN; SELECT count(*) FROM notes");
  constexpr const char* kBusy = "database is locked (5) (SQLITE_BUSY)";
  const std::vector<QueuedWrite> batch = {insert("b1", "one", kBusy), insert("b2", "two", kBusy),
                                          insert("b3", "three", kBusy)};
  const std::vector<std::string> outcomes = runExpecting(store, writer, batch);
  EXPECT_EQ(outcomes.back(), kBusy);
  reader.release();
  EXPECT_TRUE(testing::querySql(file, "SELECT * FROM notes").empty());
  // The connection came out of the failed transaction and serves on.
  base::Status stored = store.newNote("u", "later", "later");
  EXPECT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(store.openConnections(), store.idleConnections());
}

// Writes that never pause, from many threads, with readers beside them: the
// committer checkpoints between batches, so the WAL never grows past its
// checkpoint bound and one batch, however much is written (here several
// times that bound).
TEST(GroupCommit, TheWalStaysBoundedUnderWritesThatNeverPause) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  const fs::path wal = dir.path() / "notes.db-wal";
  execSql(file, kWalTable);
  NoteStore store(file.string());
  constexpr int kWriters = 16;
  constexpr int kWritesEach = 2000;
  const std::string data(3000, 'x');  // most of a page per note
  constexpr std::uintmax_t kPageFrame = 4096 + 24;
  constexpr std::uintmax_t kBound =
      static_cast<std::uintmax_t>(Committer::kCheckpointPagesBusy + 1000) * kPageFrame;
  static_assert(kWriters * kWritesEach * 3000 > 2 * kBound, "writes more than the bound, twice");

  Failures failures;
  std::atomic<int> writing{kWriters};
  std::atomic<std::uintmax_t> largest{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string user = ownerOf(w);
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string id = std::string(user).append("-").append(std::to_string(i % 50));
        failures.check(i < 50 ? store.newNote(user, data, id) : store.replaceNote(user, data, id));
      }
      --writing;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (writing.load() > 0) {
        base::Result<std::vector<NotePair>> listed = listedNotes(store, ownerOf(r), 10);
        if (!listed.ok()) failures.add(listed.message());
      }
    });
  }
  threads.emplace_back([&] {
    while (writing.load() > 0) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(wal, error);
      if (!error && size > largest.load()) largest = size;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (std::thread& thread : threads) thread.join();
  failures.expectNone();
  EXPECT_GT(largest.load(), 0u);
  EXPECT_LE(largest.load(), kBound);
  EXPECT_EQ(testing::querySql(file, "SELECT count(*) FROM notes"),
            (testing::Rows{{std::to_string(kWriters * 50)}}));
}

// A reader from outside that keeps an old snapshot (an sqlite3 shell in a
// transaction) keeps the WAL from starting again: the committer's own
// checkpoint at the WAL's bound cannot finish, and it is tried again only
// after more growth or a delay, not after every batch, while the
// checkpointer beside the writes goes on.
TEST(GroupCommit, AReaderHoldingASnapshotCostsTheWritesFewWaits) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kWalTable);
  NoteStore store(file.string());
  ASSERT_TRUE(store.newNote("u", "first", "first").ok());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(raw, sqlite3_close);
  ASSERT_EQ(
      sqlite3_exec(reader.get(), "BEGIN; SELECT count(*) FROM notes", nullptr, nullptr, nullptr),
      SQLITE_OK);
  constexpr int kWriters = 8;
  constexpr int kWritesEach = 3 * Committer::kCheckpointPagesBusy / kWriters;
  const std::string data(3000, 'x');  // most of a page per note
  const auto start = std::chrono::steady_clock::now();
  Failures failures;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach; ++i) {
        failures.check(store.newNote(ownerOf(w), data, std::to_string(i)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  failures.expectNone();
  // The first tries at once, one after each step of growth as it doubles
  // to kRestartBackoffPages, one for each further kRestartBackoffPages
  // (each note writes a page or more: counted as two), one for each
  // kRestartBackoff.
  const std::uint64_t allowed = Committer::kRestartTriesAtOnce + 1 + 4 +
                                2 * kWriters * kWritesEach / Committer::kRestartBackoffPages +
                                static_cast<std::uint64_t>(seconds / Committer::kRestartBackoff) +
                                1;
  EXPECT_GE(store.boundCheckpoints(), 1u);
  EXPECT_LE(store.boundCheckpoints(), allowed);
  EXPECT_GT(store.besideCheckpoints(), 0u);
  ASSERT_EQ(sqlite3_exec(reader.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace
}  // namespace notesd::notes
