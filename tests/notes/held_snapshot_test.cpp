// A listing keeps its read transaction open for the next one on the same
// connection, which reads in it only while nothing has been committed
// since. Every write below comes after a listing that kept its snapshot;
// the next listing must see it, whoever wrote: the store, another
// connection of this process, another process. And a kept snapshot must
// not hold the WAL back once something was committed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "notes/note_store.h"
#include "notes/store_connection.h"
#include "tests/notes/listed_notes.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace notesd::notes {
namespace {

namespace fs = std::filesystem;
using testing::execSql;
using testing::querySql;
using testing::Rows;
using testing::TempDir;

using Ids = std::vector<std::string>;

const std::string kTwoNotes = testing::shippedSchema() +
                              ";INSERT INTO notes VALUES('n1', 'ann', 'one'), ('n2', 'ann', 'two')";

std::unique_ptr<StoreConnection> openConnection(const fs::path& file) {
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file.string());
  EXPECT_TRUE(opened.ok()) << opened.message();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

// One listing of ann's notes as the store runs it: readied, listed, and its
// snapshot kept or ended after.
Ids listOnce(StoreConnection& connection) {
  Ids ids;
  base::Status ready = connection.readyForListing(0, std::chrono::steady_clock::now());
  EXPECT_TRUE(ready.ok()) << ready.message();
  base::Status listed = connection.run(
      Sql::kList, {std::string_view("ann"), std::int64_t{-1}}, [&](sqlite3_stmt* row) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
        return base::Status::success();
      });
  EXPECT_TRUE(listed.ok()) << listed.message();
  base::Status after = connection.afterListing(listed.ok());
  EXPECT_TRUE(after.ok()) << after.message();
  return ids;
}

// Two listings: the first opens the WAL on the connection, the second
// begins a snapshot after reading the header, and keeps it.
void listUntilHeld(StoreConnection& connection, const Ids& expected) {
  EXPECT_EQ(listOnce(connection), expected);
  EXPECT_EQ(listOnce(connection), expected);
  ASSERT_TRUE(connection.holdsSnapshot());
}

// A connection on `file`, made with ann's two notes and then `before`, that
// holds the snapshot of its second listing; null (the test failed) when it
// could not be had.
std::unique_ptr<StoreConnection> holdingTwoNotes(const fs::path& file, const char* before = "") {
  execSql(file, kTwoNotes);
  if (*before != '\0') execSql(file, before);
  std::unique_ptr<StoreConnection> connection = openConnection(file);
  if (connection == nullptr) return nullptr;
  listUntilHeld(*connection, {"n1", "n2"});
  if (!connection->holdsSnapshot()) return nullptr;
  return connection;
}

TEST(HeldSnapshot, IsNotReadAgainOnceAnotherConnectionCommitted) {
  struct Case {
    const char* name;
    const char* before;  // run before the listings
    std::function<void(const fs::path&)> write;
    Ids expected;
  };
  const Case cases[] = {
      {"an insert by SQLite's own file layer",
       "",
       [](const fs::path& file) {
         execSql(file, "INSERT INTO notes VALUES('n3', 'ann', 'three')");
       },
       {"n1", "n2", "n3"}},
      {"a delete by SQLite's own file layer",
       "",
       [](const fs::path& file) { execSql(file, "DELETE FROM notes WHERE id = 'n1'"); },
       {"n2"}},
      {"an insert by another connection through the store's layer",
       "",
       [](const fs::path& file) {
         std::unique_ptr<StoreConnection> other = openConnection(file);
         ASSERT_NE(other, nullptr);
         base::Status inserted = other->run(
             Sql::kInsert,
             {std::string_view("n3"), std::string_view("ann"), std::string_view("three")});
         EXPECT_TRUE(inserted.ok()) << inserted.message();
       },
       {"n1", "n2", "n3"}},
      // The WAL copied back whole first: the snapshot reads the file alone,
      // which lets the write start the WAL again from its beginning (new
      // salts, the last frame back near zero).
      {"an insert that starts the WAL again",
       "PRAGMA wal_checkpoint(FULL)",
       [](const fs::path& file) {
         execSql(file, "INSERT INTO notes VALUES('n3', 'ann', 'three')");
       },
       {"n1", "n2", "n3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "notes.db";
    std::unique_ptr<StoreConnection> connection = holdingTwoNotes(file, c.before);
    ASSERT_NE(connection, nullptr);
    c.write(file);
    EXPECT_EQ(listOnce(*connection), c.expected);
  }
}

TEST(HeldSnapshot, IsKeptWhileNothingIsCommitted) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  std::unique_ptr<StoreConnection> connection = holdingTwoNotes(file);
  ASSERT_NE(connection, nullptr);
  // Reads by others, and a write rolled back, commit nothing.
  EXPECT_EQ(querySql(file, "SELECT count(*) FROM notes"), (Rows{{"2"}}));
  execSql(file, "BEGIN IMMEDIATE; INSERT INTO notes VALUES('n3', 'ann', 'three'); ROLLBACK");
  EXPECT_EQ(listOnce(*connection), (Ids{"n1", "n2"}));
  EXPECT_TRUE(connection->holdsSnapshot());
  // Ending it leaves the connection outside any transaction.
  EXPECT_TRUE(connection->endSnapshot().ok());
  EXPECT_FALSE(connection->holdsSnapshot());
  EXPECT_NE(sqlite3_get_autocommit(connection->handle()), 0);
}

// Runs SQL in a process of its own, through the sqlite3 shell; false when
// there is no shell to run.
bool runInAnotherProcess(const fs::path& file, const char* sql) {
  const pid_t child = fork();
  if (child == 0) {
    execlp("sqlite3", "sqlite3", file.c_str(), sql, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == 127) return false;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return true;
}

TEST(HeldSnapshot, IsNotReadAgainOnceAnotherProcessCommitted) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  std::unique_ptr<StoreConnection> connection = holdingTwoNotes(file);
  ASSERT_NE(connection, nullptr);
  if (!runInAnotherProcess(file, "INSERT INTO notes VALUES('n3', 'ann', 'three')")) {
    GTEST_SKIP() << "no sqlite3 shell to write from another process";
  }
  EXPECT_EQ(listOnce(*connection), (Ids{"n1", "n2", "n3"}));
}

Ids storeIds(NoteStore& store) {
  Ids ids;
  base::Result<std::vector<NotePair>> listed = listedNotes(store, "ann", -1);
  EXPECT_TRUE(listed.ok()) << listed.message();
  if (listed.ok()) {
    for (const NotePair& note : listed.value()) ids.push_back(note.id + "=" + note.data);
  }
  return ids;
}

// Through the store, with one connection for reads (the set of two keeps
// one for the committer), so that every listing reads on the connection
// that kept the last one's snapshot.
TEST(HeldSnapshot, AListingAfterAWriteOfTheStoreSeesIt) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kTwoNotes);
  NoteStore store(file.string(), 2);
  struct Step {
    const char* name;
    std::function<base::Status()> write;
    Ids expected;
  };
  const Step steps[] = {
      {"new",
       [&] { return store.newNote("ann", "three", "n3"); },
       {"n1=one", "n2=two", "n3=three"}},
      {"replace",
       [&] { return store.replaceNote("ann", "TWO", "n2"); },
       {"n1=one", "n3=three", "n2=TWO"}},
      {"remove", [&] { return store.removeNote("ann", "n1"); }, {"n3=three", "n2=TWO"}},
  };
  (void)storeIds(store);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    (void)storeIds(store);
    base::Status written = step.write();
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(storeIds(store), step.expected);
  }
}

// Whether a checkpoint of the test's own copies the whole WAL back and
// empties it, which no snapshot of the WAL may be held for.
bool walCheckpointsWhole(const fs::path& file) {
  return querySql(file, "PRAGMA wal_checkpoint(TRUNCATE)") == Rows{{"0", "0", "0"}};
}

TEST(HeldSnapshot, NoneHoldsTheWalBackOnceSomethingWasCommitted) {
  struct Case {
    const char* name;
    std::function<void(NoteStore&, const fs::path&)> write;
  };
  const Case cases[] = {
      {"by the store",
       [](NoteStore& store, const fs::path&) {
         base::Status written = store.newNote("ann", "three", "n3");
         EXPECT_TRUE(written.ok()) << written.message();
       }},
      {"by another connection",
       [](NoteStore&, const fs::path& file) {
         execSql(file, "INSERT INTO notes VALUES('n3', 'ann', 'three')");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "notes.db";
    execSql(file, kTwoNotes);
    NoteStore store(file.string(), 2);
    (void)storeIds(store);
    (void)storeIds(store);
    c.write(store, file);
    EXPECT_TRUE(testing::waitFor([&] { return walCheckpointsWhole(file); }));
    EXPECT_EQ(storeIds(store), (Ids{"n1=one", "n2=two", "n3=three"}));
  }
}

// A checkpoint of another process that starts the WAL over holds writers
// back while it waits for the WAL's readers, so nothing is committed while
// it waits: a connection kept busy with listings must still let go of its
// snapshot within its life, and the checkpoint succeed.
TEST(HeldSnapshot, AnOutsideRestartCheckpointIsNotHeldOffByListings) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kTwoNotes);
  std::unique_ptr<StoreConnection> connection = openConnection(file);
  ASSERT_NE(connection, nullptr);
  (void)listOnce(*connection);  // opens the WAL on the connection
  // Frames in the WAL that no checkpoint has copied back: the snapshot
  // taken next reads them, under a read mark a restart must wait for.
  execSql(file, "INSERT INTO notes VALUES('n3', 'ann', 'three')");
  listUntilHeld(*connection, {"n1", "n2", "n3"});

  std::atomic<bool> checkpointed{false};
  std::thread lister([&] {
    while (!checkpointed.load()) {
      EXPECT_EQ(listOnce(*connection), (Ids{"n1", "n2", "n3"}));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Busy once no reader of the WAL has let go within the busy timeout.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &outside), SQLITE_OK);
  (void)sqlite3_busy_timeout(outside, 2000);
  // A read first: a connection finds the WAL at its first transaction.
  ASSERT_EQ(sqlite3_exec(outside, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const int restarted =
      sqlite3_wal_checkpoint_v2(outside, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_close(outside);
  checkpointed.store(true);
  lister.join();
  EXPECT_EQ(restarted, SQLITE_OK) << sqlite3_errstr(restarted);
}

// In a rollback journal a held read would keep every writer out; none is
// held, so a write right after two listings commits at once.
TEST(HeldSnapshot, NoneIsHeldInARollbackJournal) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file,
          "CREATE TABLE notes(id TEXT, user TEXT, data TEXT);"
          "INSERT INTO notes VALUES('n1', 'ann', 'one'), ('n2', 'ann', 'two')");
  std::unique_ptr<StoreConnection> connection = openConnection(file);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(listOnce(*connection), (Ids{"n1", "n2"}));
  EXPECT_EQ(listOnce(*connection), (Ids{"n1", "n2"}));
  EXPECT_FALSE(connection->holdsSnapshot());
  NoteStore store(file.string(), 2);
  (void)storeIds(store);
  (void)storeIds(store);
  base::Status written = store.newNote("ann", "three", "n3");
  EXPECT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(storeIds(store), (Ids{"n1=one", "n2=two", "n3=three"}));
}

}  // namespace
}  // namespace notesd::notes
