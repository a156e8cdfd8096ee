// Many threads straight through one NoteStore, as the service's request
// threads use it. Every call must succeed: the busy timeout and the store's
// write queue absorb the lock conflicts between its pooled connections.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "notes/note_store.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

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
  void check(const Status& status) {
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
  NoteStore store(file.string());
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
        Result<std::vector<NotePair>> listed = store.getNotes(user, r % 2 == 0 ? -1 : 50);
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
    Result<std::vector<NotePair>> listed = store.getNotes(ownerOf(w), -1);
    ASSERT_TRUE(listed.ok()) << listed.message();
    std::set<std::string> ids;
    for (const NotePair& note : listed.value()) ids.insert(note.id);
    EXPECT_EQ(ids, kept[static_cast<std::size_t>(w)]);
    EXPECT_EQ(listed.value().size(), ids.size());  // no id twice
  }
  // Every connection came back; the pool kept no more than were in use.
  EXPECT_LE(store.idleConnections(), static_cast<std::size_t>(writers + readers));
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
        Result<std::vector<NotePair>> listed = store.getNotes("r", -1);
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

  Result<std::vector<NotePair>> listed = store.getNotes("r", -1);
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

}  // namespace
}  // namespace notesd::notes
