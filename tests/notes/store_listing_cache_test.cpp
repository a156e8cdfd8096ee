// The store's listings through its cache, as /get makes them: after every
// kind of write by the store, and after changes by another connection (WAL
// and rollback-journal files), the next listing is what SQLite lists, for
// every limit; a listing that failed is never served from memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/listing_cache.h"
#include "notes/note_store.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace notesd::notes {
namespace {

using testing::execSql;
using testing::querySql;
using testing::TempDir;

struct Listed {
  std::string text;
  bool hit = false;
  bool ok = true;
  std::string message;
};

std::string rowText(std::string_view id, std::string_view data) {
  std::string text;
  text.append(id).append(":").append(data).append(";");
  return text;
}

// A listing as /get makes it: the kept text, or a read that fills.
Listed listCached(NoteStore& store, std::string_view user, std::int64_t limit) {
  if (const std::optional<ListingCache::Hit> hit = store.cachedListing(user, limit)) {
    return {std::string(hit->text()), true, true, {}};
  }
  ListingFill fill = store.startFill();
  fill.text().push_back('<');
  fill.markEnd();
  Listed listed{"<", false, true, {}};
  const base::Status status = store.listNotes(
      user, limit,
      [&](std::string_view id, std::string_view data) {
        listed.text += rowText(id, data);
        if (!fill.open()) return;
        fill.text() += rowText(id, data);
        fill.markEnd();
      },
      fill);
  listed.ok = status.ok();
  listed.message = status.message();
  return listed;
}

// What SQLite itself lists, on a connection of the test's own.
std::string sqliteLists(const std::string& path, std::string_view user, std::int64_t limit) {
  std::string text = "<";
  std::string sql = "SELECT id, data FROM notes WHERE user = '";
  sql.append(user).append("' LIMIT ").append(std::to_string(limit));
  for (const auto& row : querySql(path, sql)) {
    text += rowText(row[0], row[1]);
  }
  return text;
}

// Lists until the store serves from memory (the first listing on a new
// connection reads outside a kept snapshot, and keeps nothing).
void warm(NoteStore& store, std::string_view user, std::int64_t limit) {
  for (int i = 0; i < 3 && !listCached(store, user, limit).hit; ++i) {
  }
  ASSERT_TRUE(store.cachedListing(user, limit).has_value()) << user;
}

class StoreListingCache : public ::testing::Test {
 protected:
  void SetUp() override {
    execSql(path_, testing::shippedSchema() +
                       ";INSERT INTO notes VALUES('a1','ann','one'),('a2','ann','two'),"
                       "('a3','ann','three'),('b1','bob','b-one')");
  }
  TempDir dir_;
  const std::string path_ = dir_.file("notes.db");
};

TEST_F(StoreListingCache, EveryLimitListsWhatSqliteLists) {
  NoteStore store(path_);
  for (const std::int64_t filled : {std::int64_t{2}, std::int64_t{3}, std::int64_t{-1}}) {
    for (const std::int64_t limit : {0, 1, 2, 3, 4, 100, -1, -7}) {
      SCOPED_TRACE("filled by " + std::to_string(filled) + ", listed with " +
                   std::to_string(limit));
      warm(store, "ann", filled);
      EXPECT_EQ(listCached(store, "ann", limit).text, sqliteLists(path_, "ann", limit));
    }
  }
  EXPECT_GT(store.cacheCounts().hits, 0u);
}

TEST_F(StoreListingCache, EveryWriteOfTheStoreShowsInTheNextListing) {
  struct Case {
    const char* name;
    base::Status (*write)(NoteStore& store);
  };
  const Case cases[] = {
      {"new", [](NoteStore& s) { return s.newNote("ann", "four", "a4"); }},
      {"replace", [](NoteStore& s) { return s.replaceNote("ann", "ONE", "a1"); }},
      {"remove", [](NoteStore& s) { return s.removeNote("ann", "a2"); }},
      {"remove of none", [](NoteStore& s) { return s.removeNote("ann", "zz"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteStore store(path_);
    warm(store, "ann", -1);
    warm(store, "bob", -1);
    const base::Status written = c.write(store);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(listCached(store, "ann", -1).text, sqliteLists(path_, "ann", -1));
    // Only the users written lose their listings.
    EXPECT_TRUE(listCached(store, "bob", -1).hit);
    // Back as it was for the next case.
    execSql(path_,
            "DELETE FROM notes; INSERT INTO notes VALUES('a1','ann','one'),('a2','ann','two'),"
            "('a3','ann','three'),('b1','bob','b-one')");
  }
}

// A write's outcome is told only once its user's listing shows it: a
// listing made where the reply is about to go out already sees it.
TEST_F(StoreListingCache, AWriteShowsBeforeItsOutcomeIsTold) {
  NoteStore store(path_);
  constexpr int kWrites = 50;
  std::vector<std::string> seen(kWrites);
  std::atomic<int> told{0};
  for (int i = 0; i < kWrites; ++i) {
    warm(store, "ann", -1);
    std::string id = std::to_string(i);
    id.insert(id.begin(), 'w');
    store.newNote("ann", "x", id, [&store, &seen, &told, i](base::Status status) {
      EXPECT_TRUE(status.ok());
      const std::optional<ListingCache::Hit> hit = store.cachedListing("ann", -1);
      seen[i] = hit ? std::string(hit->text()) : "miss";
      told.fetch_add(1);
    });
    ASSERT_TRUE(testing::waitFor([&] { return told.load() == i + 1; }));
    if (seen[i] != "miss") {
      EXPECT_NE(seen[i].find(rowText(id, "x")), std::string::npos) << i;
    }
  }
}

TEST_F(StoreListingCache, ChangesByAnotherConnectionShowInTheNextListing) {
  const char* const changes[] = {
      "INSERT INTO notes VALUES('a9','ann','outside')",
      "UPDATE notes SET data = 'changed' WHERE id = 'a2'",
      "DELETE FROM notes WHERE id = 'a1'",
      "INSERT INTO notes VALUES('a8','ann','x'); PRAGMA wal_checkpoint(TRUNCATE)",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    NoteStore store(path_);
    warm(store, "ann", -1);
    execSql(path_, change);
    EXPECT_EQ(listCached(store, "ann", -1).text, sqliteLists(path_, "ann", -1));
    EXPECT_EQ(listCached(store, "ann", 2).text, sqliteLists(path_, "ann", 2));
  }
}

TEST_F(StoreListingCache, ARollbackJournalFileIsReadEachTime) {
  execSql(path_, "PRAGMA journal_mode = DELETE");
  NoteStore store(path_);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(listCached(store, "ann", -1).hit);
  execSql(path_, "UPDATE notes SET data = 'changed' WHERE id = 'a2'");
  ASSERT_TRUE(store.newNote("ann", "four", "a4").ok());
  EXPECT_EQ(listCached(store, "ann", -1).text, sqliteLists(path_, "ann", -1));
  EXPECT_EQ(store.cacheCounts().hits, 0u);
}

TEST_F(StoreListingCache, AFailedListingIsNeverKept) {
  execSql(path_, "INSERT INTO notes VALUES('a4','ann',NULL)");
  NoteStore store(path_);
  for (int i = 0; i < 3; ++i) {
    const Listed listed = listCached(store, "ann", -1);
    EXPECT_FALSE(listed.ok);
    EXPECT_FALSE(listed.hit);
    EXPECT_NE(listed.message.find("converting NULL"), std::string::npos) << listed.message;
  }
  // The rows before the failure list well alone.
  warm(store, "ann", 3);
  EXPECT_FALSE(store.cachedListing("ann", 4).has_value());
  EXPECT_FALSE(listCached(store, "ann", -1).ok);
}

// Where a write may change rows of other users than its own (a trigger, a
// comparison of `user` that is not byte for byte), each commit empties the
// cache.
TEST_F(StoreListingCache, WritesThatMayReachOtherUsersEmptyIt) {
  struct Case {
    const char* name;
    const char* schema;
    const char* writer;  // writes as this user
    const char* reader;  // and this user's listing must show it
  };
  const Case cases[] = {
      {"a trigger",
       "CREATE TRIGGER copy AFTER INSERT ON notes WHEN new.user = 'ann' "
       "BEGIN INSERT INTO notes VALUES(new.id || 'c', 'bob', new.data); END",
       "ann", "bob"},
      {"a collation",
       "ALTER TABLE notes RENAME TO old; "
       "CREATE TABLE notes(id TEXT, user TEXT COLLATE NOCASE, data TEXT); "
       "INSERT INTO notes SELECT * FROM old; DROP TABLE old",
       "ANN", "ann"},
      {"an integer affinity",
       "ALTER TABLE notes RENAME TO old; "
       "CREATE TABLE notes(id TEXT, user INTEGER, data TEXT); "
       "INSERT INTO notes SELECT * FROM old; INSERT INTO notes VALUES('s1', 7, 'seven'); "
       "DROP TABLE old",
       "007", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("notes.db");
    execSql(path, testing::shippedSchema() +
                      ";INSERT INTO notes VALUES('a1','ann','one'),('b1','bob','b-one')");
    execSql(path, c.schema);
    NoteStore store(path);
    ASSERT_TRUE(store.newNote("zed", "first", "z1").ok());
    warm(store, c.reader, -1);
    ASSERT_TRUE(store.newNote(c.writer, "new", "n1").ok());
    EXPECT_EQ(listCached(store, c.reader, -1).text, sqliteLists(path, c.reader, -1));
  }
}

}  // namespace
}  // namespace notesd::notes
