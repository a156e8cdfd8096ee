// A database file overwritten in place under a running store (same device,
// same inode: `cp other.db notes.db`) fails every write from then on, before
// the writes are acknowledged; what other connections do to the file
// through SQLite (commits, checkpoints, VACUUM, the checkpoint of the last
// connection to close) never does. On the shipped schema, in WAL mode.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "notes/note_store.h"
#include "tests/notes/listed_notes.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace notesd::notes {
namespace {

namespace fs = std::filesystem;
using testing::execSql;
using testing::querySql;
using testing::shippedSchema;
using testing::TempDir;
using testing::waitFor;

// A note of more than kCheckpointPages pages: its batch leaves the WAL long
// enough for the store's checkpoint after the next pause.
const std::string kLongText(5 << 20, 'x');

// Writes one long note and waits until the store's own checkpoint has
// copied it into the file.
void writeAndCheckpoint(NoteStore& store, const fs::path& file, const std::string& id) {
  const auto before = fs::file_size(file);
  ASSERT_TRUE(store.newNote("long", kLongText, id).ok());
  ASSERT_TRUE(waitFor([&] { return fs::file_size(file) >= before + kLongText.size(); }));
}

// A consistent copy of `file` at `copy`, made through SQLite.
void copyThroughSqlite(const fs::path& file, const fs::path& copy) {
  execSql(file, "PRAGMA busy_timeout = 5000; VACUUM INTO '" + copy.string() + "'");
}

// Overwrites `file` in place with the bytes of `source`, as cp does.
void copyOver(const fs::path& source, const fs::path& file) {
  fs::copy_file(source, file, fs::copy_options::overwrite_existing);
}

// Outside changes run on a connection of the test's own; its readers'
// snapshots may hold a checkpoint back for a moment, hence the timeout.
std::string outside(const std::string& sql) { return "PRAGMA busy_timeout = 5000; " + sql; }
// The same beside writers that never pause: the committer takes the write
// lock again right after each batch, and another process's writer gets it
// only when its busy retries meet a gap between two batches.
std::string outsideUnderLoad(const std::string& sql) {
  return "PRAGMA busy_timeout = 60000; " + sql;
}

// A TRUNCATE checkpoint on a connection of the test's own: the whole WAL
// copied back into the file and the WAL emptied. Returns SQLite's three
// numbers (busy, frames in the WAL, frames copied back).
std::string truncateOnce(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // The WAL is opened with the first read.
  EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
            SQLITE_OK);
  int busy = -1, frames = -1, copied = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
  busy = rc == SQLITE_BUSY ? 1 : rc;
  sqlite3_close(db);
  return std::to_string(busy) + " " + std::to_string(frames) + " " + std::to_string(copied);
}

// The same until it runs: another checkpoint running at the moment (the
// store's own) makes it busy at once, whatever the busy timeout.
std::string truncateOutside(const fs::path& file) {
  std::string outcome;
  waitFor([&] { return !(outcome = truncateOnce(file)).starts_with("1 "); });
  return outcome;
}

TEST(FileCheck, CopiesOverTheOpenFileFailTheWritesAndOutsideChangesPass) {
  struct Case {
    const char* name;
    std::function<void(NoteStore& store, const fs::path& dir, const fs::path& file)> change;
    bool writes_fail;
  };
  const auto other_database = [](const fs::path& dir) {
    const fs::path other = dir / "other.db";
    execSql(other, shippedSchema());
    execSql(other, "INSERT INTO notes VALUES('o1', 'ann', 'from the other file')");
    return other;
  };
  const Case cases[] = {
      {"another database copied over it, the last writes still in the WAL",
       [&](NoteStore&, const fs::path& dir, const fs::path& file) {
         copyOver(other_database(dir), file);
       },
       true},
      {"another database copied over it after the store's checkpoint",
       [&](NoteStore& store, const fs::path& dir, const fs::path& file) {
         writeAndCheckpoint(store, file, "l1");
         copyOver(other_database(dir), file);
       },
       true},
      {"an older copy of itself copied back",
       [](NoteStore& store, const fs::path& dir, const fs::path& file) {
         copyThroughSqlite(file, dir / "backup.db");
         writeAndCheckpoint(store, file, "l1");
         copyOver(dir / "backup.db", file);
       },
       true},
      {"its own bytes written back over it after the store's checkpoint",
       [](NoteStore& store, const fs::path& dir, const fs::path& file) {
         writeAndCheckpoint(store, file, "l1");
         fs::copy_file(file, dir / "same.db");
         copyOver(dir / "same.db", file);
       },
       false},
      {"a note inserted by another connection",
       [](NoteStore&, const fs::path&, const fs::path& file) {
         execSql(file, outside("INSERT INTO notes VALUES('t1', 'tool', 'text')"));
       },
       false},
      {"checkpointed whole by another connection",
       [](NoteStore& store, const fs::path&, const fs::path& file) {
         ASSERT_TRUE(store.newNote("long", kLongText, "l1").ok());
         EXPECT_EQ(truncateOutside(file), "0 0 0");
       },
       false},
      {"vacuumed by another connection, then checkpointed",
       [](NoteStore& store, const fs::path&, const fs::path& file) {
         writeAndCheckpoint(store, file, "l1");
         ASSERT_TRUE(store.removeNote("long", "l1").ok());
         execSql(file, outside("VACUUM"));
         EXPECT_EQ(truncateOutside(file), "0 0 0");
         ASSERT_LT(fs::file_size(file), kLongText.size());
       },
       false},
      {"changed, checkpointed and its WAL deleted by the last connection to close",
       [](NoteStore& store, const fs::path& dir, const fs::path& file) {
         ASSERT_TRUE(waitFor([&] { return store.openConnections() == 0; }));
         execSql(file, outside("INSERT INTO notes VALUES('t1', 'tool', 'text')"));
         ASSERT_FALSE(fs::exists(dir / "notes.db-wal"));
       },
       false},
  };
  TempDir root;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root.path() / ("case" + std::to_string(index++));
    fs::create_directory(dir);
    const fs::path file = dir / "notes.db";
    execSql(file, shippedSchema());
    NoteStore store(file.string());
    ASSERT_TRUE(store.newNote("ann", "before", "a0").ok());
    ASSERT_TRUE(listedNotes(store, "ann", 100).ok());
    c.change(store, dir, file);
    const std::string expected =
        c.writes_fail ? "database file " + file.string() + " was removed or replaced" : "";
    EXPECT_EQ(store.newNote("ann", "after", "a1").message(), expected);
    EXPECT_EQ(store.replaceNote("ann", "after", "a0").message(), expected);
    EXPECT_EQ(store.removeNote("ann", "a1").message(), expected);
    if (!c.writes_fail) {
      EXPECT_EQ(querySql(file, "SELECT id, data FROM notes WHERE user = 'ann'"),
                (testing::Rows{{"a0", "after"}}));
      EXPECT_EQ(querySql(file, "PRAGMA integrity_check"), (testing::Rows{{"ok"}}));
    }
  }
}

// Checkpoints of another connection run while the store commits batch after
// batch: each writes into the file before the WAL index says so, and none
// may pass for a copy.
// A reader of another process keeps the store's commit from starting the
// WAL again; once it lets go, another process copies that commit back into
// the file and its own write starts the WAL again, all between two of the
// store's batches. The file changed, but through SQLite: the next batch
// goes on.
TEST(FileCheck, AnOutsideCheckpointAndRestartBetweenTwoBatchesPass) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, shippedSchema());
  NoteStore store(file.string());
  ASSERT_TRUE(store.newNote("ann", "first", "a1").ok());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
  sqlite3_busy_timeout(reader, 5000);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM notes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Everything the reader sees is copied back; the WAL cannot start again
  // while it reads.
  execSql(file, outside("PRAGMA wal_checkpoint(PASSIVE)"));
  ASSERT_TRUE(store.newNote("ann", std::string(20000, 'b'), "a2").ok());
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  // The store's last commit copied into the file, then the WAL started
  // again by a write of another process.
  execSql(file, outside("PRAGMA wal_checkpoint(PASSIVE)"));
  execSql(file, outside("INSERT INTO notes VALUES('t1', 'tool', 'text')"));

  base::Status next = store.newNote("ann", "third", "a3");
  EXPECT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(querySql(file, "SELECT count(*) FROM notes"), (testing::Rows{{"4"}}));
}

TEST(FileCheck, OutsideCheckpointsBesideTheBatchesPass) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, shippedSchema());
  NoteStore store(file.string());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        base::Status written =
            store.newNote("user" + std::to_string(t), std::string(3000, 'n'), id);
        if (!written.ok() && failures.fetch_add(1) == 0) first_failure = written.message();
      }
    });
  }
  for (int round = 0; round < 60 && failures.load() == 0; ++round) {
    execSql(file, outsideUnderLoad("INSERT INTO notes VALUES('t', 'tool', 'text');"
                                   "PRAGMA wal_checkpoint(PASSIVE)"));
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(querySql(file, "PRAGMA integrity_check"), (testing::Rows{{"ok"}}));
}

}  // namespace
}  // namespace notesd::notes
