/*
 * Runs a NoteStore against real SQLite files in a temporary directory and checks what it lists,
 * writes, refuses and leaves behind. Tables are made and changed through execSql, the store is
 * then driven through its own calls, and the outcome is read back with querySql or listedNotes.
 * Failures are compared by their text, mostly in full, so a changed wording fails a test. Cases
 * that need a different schema or a damaged file get a file and a store of their own, so none sees
 * what another did. The later tests also count connections, to show that they are reused and
 * handed back after a refusal.
 */
#include "notes/note_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/notes/listed_notes.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd::notes {
namespace {

namespace fs = std::filesystem;
using testing::execSql;
using testing::querySql;
using testing::Rows;
using testing::TempDir;
using namespace std::string_literals;

// The order of the columns matters as well as their names: the tests' own inserts give values by
// position, and the scan errors expected below count columns from 0, so the note text is index 2.
constexpr const char* kNotesTable = "CREATE TABLE notes(id TEXT, user TEXT, data TEXT)";
// The number in parentheses is SQLite's result code; 1 is its generic error.
constexpr const char* kNoTableError = "SQL logic error: no such table: notes (1)";

// Rowid order makes two snapshots comparable with ==: they are equal only if the same rows stand
// in the same order.
Rows allRows(const fs::path& file) {
  return querySql(file, "SELECT id, user, data FROM notes ORDER BY rowid");
}

// The members depend on each other in the order they are declared: the path needs the directory
// and the store needs the path. Destruction runs the other way, so the store goes before its
// directory.
class NoteStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_.path() / "notes.db";
  // Constructing the store opens nothing, which lets each test create the table it wants before
  // the first call.
  NoteStore store_{file_.string()};
};

TEST_F(NoteStoreTest, ListsTheOwnersNotesUpToTheLimit) {
  execSql(file_, kNotesTable);
  // Ann's rows are interleaved with bob's, empty and NULL owners, so a listing that counted other
  // users' rows against the limit would come out short.
  execSql(file_,
          "INSERT INTO notes VALUES('a1','ann','one'),('b1','bob','bob'),"
          "('a2','ann','two'),('e1','','empty owner'),('n1',NULL,'null owner'),"
          "('a3','ann','three'),('a4','ann','four'),('e2','','second empty'),"
          "('a5','ann','five')");
  // In the order of insertion, which a listing must keep; a limit of 3 then means a1, a2 and a3.
  const std::vector<NotePair> ann = {
      {"a1", "one"}, {"a2", "two"}, {"a3", "three"}, {"a4", "four"}, {"a5", "five"}};
  struct Case {
    const char* name;
    std::string user;
    std::int64_t limit;
    std::vector<NotePair> expected;
  };
  // Any negative limit means no limit, down to the smallest 64-bit value, and the largest must not
  // overflow. The empty owner is a user like any other and matches e1 and e2, but not n1, whose
  // owner is NULL.
  const Case cases[] = {
      {"limit below the count", "ann", 3, {ann.begin(), ann.begin() + 3}},
      {"limit equal to the count", "ann", 5, ann},
      {"limit above the count", "ann", 100, ann},
      {"zero limit", "ann", 0, {}},
      {"negative limit lists all", "ann", -1, ann},
      {"most negative limit", "ann", std::numeric_limits<std::int64_t>::min(), ann},
      {"largest limit", "ann", std::numeric_limits<std::int64_t>::max(), ann},
      {"empty owner, never the NULL one", "", 100, {{"e1", "empty owner"}, {"e2", "second empty"}}},
      {"user without notes", "carl", 100, {}},
      {"owner compared exactly", "Ann", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<NotePair>> listed = listedNotes(store_, c.user, c.limit);
    ASSERT_TRUE(listed.ok()) << listed.message();
    EXPECT_EQ(listed.value(), c.expected);
  }
}

TEST_F(NoteStoreTest, ReadsEveryStorageClassAsText) {
  // Untyped columns keep each value's storage class as written.
  execSql(file_, "CREATE TABLE notes(id, user, data)");
  struct Case {
    const char* name;
    const char* id_sql;
    const char* data_sql;
    // Reals do not follow SQLite's own cast to text: 1000000.0 is expected as 1e+06, where the
    // cast would give 1000000.0. Small values turn to the exponent form too, 1e-05 but still
    // -0.0001.
    NotePair expected;
  };
  const Case cases[] = {
      {"integer", "42", "-7", {"42", "-7"}},
      {"integer extremes",
       "9223372036854775807",
       "-9223372036854775808",
       {"9223372036854775807", "-9223372036854775808"}},
      {"real in exponent form", "1000000.0", "1e-05", {"1e+06", "1e-05"}},
      {"real written plainly", "1.5", "-0.0001", {"1.5", "-0.0001"}},
      {"blob", "X'616263'", "X''", {"abc", ""}},
      {"text with zero byte", "CAST(X'610062' AS TEXT)", "''", {"a\0b"s, ""}},
      {"text that is not UTF-8", "CAST(X'ff' AS TEXT)", "'\xc3\xa9'", {"\xff", "\xc3\xa9"}},
  };
  // All rows go to one user and one table, so a single listing has to cope with rows of differing
  // storage classes.
  for (const Case& c : cases) {
    execSql(file_,
            "INSERT INTO notes VALUES(" + std::string(c.id_sql) + ", 'u', " + c.data_sql + ")");
  }
  base::Result<std::vector<NotePair>> listed = listedNotes(store_, "u", 100);
  ASSERT_TRUE(listed.ok()) << listed.message();
  // Fatal, because the loop below indexes the listing by case number.
  ASSERT_EQ(listed.value().size(), std::size(cases));
  // Rows come back in the order of insertion, so row i belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(listed.value()[i], cases[i].expected);
  }
}

TEST_F(NoteStoreTest, NewNoteStoresEveryByteAsIdOwnerText) {
  execSql(file_, kNotesTable);
  struct Case {
    const char* name;
    // These are std::string and the literals with zero bytes carry the s suffix, which keeps their
    // full length: "d\0\0x"s is four bytes, while a plain literal would end after the d.
    std::string user;
    std::string data;
    std::string id;
  };
  const Case cases[] = {
      {"zero bytes everywhere", "u\0a"s, "d\0\0x"s, "i\0d"s},
      {"empty note text", "ann", "", "id-empty-text"},
      {"empty owner", "", "text", "id-empty-owner"},
      {"empty id", "bob", "text", ""},
      {"bytes that are not UTF-8", "\xff\xfe", "\xc0\x80", "\x80"},
      {"quotes stay data", "o'neil", "'); DROP TABLE notes; --", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status stored = store_.newNote(c.user, c.data, c.id);
    ASSERT_TRUE(stored.ok()) << stored.message();
  }
  // The typeof columns show what the values alone cannot: a blob with the same bytes would read
  // back the same, but it would not be text.
  const Rows rows = querySql(
      file_,
      "SELECT id, user, data, typeof(id), typeof(user), typeof(data) FROM notes ORDER BY rowid");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Empty values are stored as empty text, never as NULL.
    EXPECT_EQ(rows[i], (std::vector<std::string>{c.id, c.user, c.data, "text", "text", "text"}));
    // Each case has an owner of its own, so listing that owner without a limit must give exactly
    // the one note. This also shows that the owner is matched byte for byte, zero bytes included.
    base::Result<std::vector<NotePair>> listed = listedNotes(store_, c.user, -1);
    ASSERT_TRUE(listed.ok()) << listed.message();
    EXPECT_EQ(listed.value(), (std::vector<NotePair>{{c.id, c.data}}));
  }
}

// Two kinds of failure differ in when they appear. A NULL or a wrong number of columns is found
// only when a row is read, so a limit that stops earlier hides it; a missing table or column fails
// the statement itself, even at limit 0.
TEST_F(NoteStoreTest, ListingFailsOnRowsItCannotRead) {
  struct Case {
    const char* name;
    const char* setup;  // empty: the file has no table
    std::int64_t limit;
    const char* expected;  // empty: the listing succeeds with no notes
  };
  // The bad row is the second one: a limit of 100 reaches it and fails the whole listing, a limit
  // of 1 stops at the good row before it.
  constexpr const char* kNullText =
      "CREATE TABLE notes(id TEXT, user TEXT, data TEXT);"
      "INSERT INTO notes VALUES('a','ann','fine'),('b','ann',NULL)";
  constexpr const char* kNoOwner = "CREATE TABLE notes(id TEXT, owner TEXT, data TEXT)";
  const Case cases[] = {
      {"NULL note text", kNullText, 100,
       R"(sql: Scan error on column index 2, name "data": converting NULL to string is unsupported)"},
      {"NULL note text past the limit", kNullText, 1, ""},
      {"NULL id",
       "CREATE TABLE notes(id TEXT, user TEXT, data TEXT);"
       "INSERT INTO notes VALUES(NULL,'ann','text')",
       100,
       R"(sql: Scan error on column index 0, name "id": converting NULL to string is unsupported)"},
      {"four columns",
       "CREATE TABLE notes(id TEXT, user TEXT, data TEXT, extra TEXT);"
       "INSERT INTO notes VALUES('a','ann','text','more')",
       100, "sql: expected 4 destination arguments in Scan, not 3"},
      {"two columns",
       "CREATE TABLE notes(id TEXT, user TEXT);"
       "INSERT INTO notes VALUES('a','ann')",
       100, "sql: expected 2 destination arguments in Scan, not 3"},
      {"four columns, zero limit",
       "CREATE TABLE notes(id TEXT, user TEXT, data TEXT, extra TEXT);"
       "INSERT INTO notes VALUES('a','ann','text','more')",
       0, ""},
      {"no owner column", kNoOwner, 100, "SQL logic error: no such column: user (1)"},
      {"no owner column, zero limit", kNoOwner, 0, "SQL logic error: no such column: user (1)"},
      {"no table", "", 100, kNoTableError},
      {"no table, zero limit", "", 0, kNoTableError},
      {"no table, negative limit", "", -1, kNoTableError},
  };
  // Numbers the files case0.db, case1.db and so on, since the setups create tables of the same
  // name.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / ("case" + std::to_string(index++) + ".db");
    // Without a setup the file does not exist yet; the store's first call creates it.
    if (*c.setup != '\0') execSql(file, c.setup);
    NoteStore store(file.string());
    base::Result<std::vector<NotePair>> listed = listedNotes(store, "ann", c.limit);
    // One comparison covers both outcomes, as a listing that succeeded has an empty message.
    EXPECT_EQ(listed.message(), c.expected);
    if (*c.expected == '\0') {
      ASSERT_TRUE(listed.ok());
      // The cases that succeed have limit 0 or 1, and the latter has a readable row to show.
      EXPECT_EQ(listed.value().size(), c.limit == 0 ? 0u : 1u);
    }
  }
}

// The number of columns is checked against a row, so a user without rows gets an empty listing
// from a table of the wrong shape. An insert of three values fails there whoever the user is.
TEST_F(NoteStoreTest, FourColumnTableListsAUserWithoutNotesButRefusesInserts) {
  execSql(file_, "CREATE TABLE notes(id TEXT, user TEXT, data TEXT, extra TEXT)");
  base::Result<std::vector<NotePair>> listed = listedNotes(store_, "ann", 100);
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_TRUE(listed.value().empty());
  base::Status stored = store_.newNote("ann", "text", "a1");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.message(),
            "SQL logic error: table notes has 4 columns but 3 values were supplied (1)");
}

// Each store operation, run for its failure text alone.
struct Operation {
  const char* name;
  // Returns the failure text, which is empty when the operation succeeds.
  std::function<std::string(NoteStore&)> run;
};

// The order is part of the contract: the schema test matches its expected texts by position. It
// also lets the operations follow each other on one file: the listing runs before a1 is added, the
// removal takes a1 away, and the replacement adds it again.
std::vector<Operation> everyOperation() {
  return {
      {"listNotes", [](NoteStore& s) { return listedNotes(s, "ann", 100).message(); }},
      {"newNote", [](NoteStore& s) { return s.newNote("ann", "text", "a1").message(); }},
      {"removeNote", [](NoteStore& s) { return s.removeNote("ann", "a1").message(); }},
      {"replaceNote", [](NoteStore& s) { return s.replaceNote("ann", "text", "a1").message(); }},
  };
}

TEST_F(NoteStoreTest, EveryOperationReportsTheMissingTable) {
  // Gives the file a schema without the notes table, unlike the tests where the file is missing or
  // empty.
  execSql(file_, "CREATE TABLE other(x)");
  for (const Operation& operation : everyOperation()) {
    SCOPED_TRACE(operation.name);
    EXPECT_EQ(operation.run(store_), kNoTableError);
  }
}

// Runs every operation once, so that the reading connection and the
// committer's own have compiled and kept each of their statements.
void warmUp(NoteStore& store) {
  // Works on a user of its own and removes its only note at the end, so the rows that the cases
  // look at are unchanged. A failed ASSERT here returns from this helper only, not from the test
  // that called it.
  ASSERT_TRUE(store.newNote("warm", "text", "w1").ok());
  ASSERT_TRUE(store.replaceNote("warm", "new text", "w1").ok());
  ASSERT_TRUE(listedNotes(store, "warm", 100).ok());
  ASSERT_TRUE(store.removeNote("warm", "w1").ok());
}

// Statements compiled before the change must not answer from the old schema: each operation has to
// report what the table looks like now, and to work again where the table still fits.
TEST_F(NoteStoreTest, SchemaChangedByAnotherToolUnderAWarmPool) {
  struct Case {
    const char* name;
    const char* change;  // run on a connection of the test's own
    // The failure text of each operation, in everyOperation()'s order;
    // empty where it succeeds.
    std::vector<std::string> expected;
  };
  const std::string no_table = kNoTableError;
  // What fails shows what each operation depends on. With the owner column renamed, adding a note
  // still works while the others fail, because they look for user. With a fourth column only the
  // removal works, as it neither supplies nor reads whole rows. The scan error names the column as
  // it is now, body instead of data.
  const Case cases[] = {
      {"a fourth column",
       "ALTER TABLE notes ADD COLUMN extra TEXT",
       {"sql: expected 4 destination arguments in Scan, not 3",
        "SQL logic error: table notes has 4 columns but 3 values were supplied (1)", "",
        "SQL logic error: table notes has 4 columns but 3 values were supplied (1)"}},
      {"the table dropped", "DROP TABLE notes", {no_table, no_table, no_table, no_table}},
      {"the owner column renamed",
       "ALTER TABLE notes RENAME COLUMN user TO owner",
       {"SQL logic error: no such column: user (1)", "",
        "SQL logic error: no such column: user (1)", "SQL logic error: no such column: user (1)"}},
      {"the text column renamed, a NULL text",
       "ALTER TABLE notes RENAME COLUMN data TO body;"
       "INSERT INTO notes VALUES('a0', 'ann', NULL)",
       {R"(sql: Scan error on column index 2, name "body": converting NULL to string is unsupported)",
        "", "", ""}},
      {"the table made again as it was",
       "DROP TABLE notes; CREATE TABLE notes(id TEXT, user TEXT, data TEXT)",
       {"", "", "", ""}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / ("case" + std::to_string(index++) + ".db");
    execSql(file, kNotesTable);
    // The listing needs a row to read: with none for ann, the fourth column would go unnoticed and
    // the first case would expect the wrong text.
    execSql(file, "INSERT INTO notes VALUES('a9', 'ann', 'kept')");
    NoteStore store(file.string());
    warmUp(store);
    // Runs while the store's connections are open and hold their compiled statements.
    execSql(file, c.change);
    const std::vector<Operation> operations = everyOperation();
    for (std::size_t i = 0; i < operations.size(); ++i) {
      SCOPED_TRACE(operations[i].name);
      EXPECT_EQ(operations[i].run(store), c.expected[i]);
    }
    // The warm ones served on: one for reads, the committer's own.
    EXPECT_EQ(store.openConnections(), 2u);
  }
}

TEST_F(NoteStoreTest, WritesFailOnceTheFileIsRemovedOrReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> change;
    // Where false, each write must succeed, so the expected text is empty.
    bool writes_fail;
  };
  // What counts is whether the path still leads to the file that was opened, not what the file
  // contains: an identical copy is refused, while rows added in place by another connection are
  // accepted. Moving the directory leaves the file intact, but nothing is at its path any more.
  const Case cases[] = {
      {"removed", [](const fs::path&, const fs::path& file) { fs::remove(file); }, true},
      {"replaced by another file",
       [](const fs::path& dir, const fs::path& file) {
         // Built beside the database and renamed over it, so the path leads to a different file at
         // once and the opened one is never written to.
         execSql(dir / "other.db", kNotesTable);
         fs::rename(dir / "other.db", file);
       },
       true},
      {"replaced by a copy of itself",
       [](const fs::path& dir, const fs::path& file) {
         fs::copy_file(file, dir / "copy.db");
         fs::rename(dir / "copy.db", file);
       },
       true},
      {"its directory moved away",
       [](const fs::path& dir, const fs::path&) { fs::rename(dir, dir.string() + "-moved"); },
       true},
      {"changed in place by another tool",
       [](const fs::path&, const fs::path& file) {
         execSql(file, "INSERT INTO notes VALUES('t1', 'tool', 'text')");
       },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, because one of the changes moves the directory away.
    const fs::path dir = dir_.path() / ("case" + std::to_string(index++));
    fs::create_directory(dir);
    const fs::path file = dir / "notes.db";
    execSql(file, kNotesTable);
    NoteStore store(file.string());
    // The store must have the file open before the change; otherwise its first call would simply
    // open whatever is at the path.
    warmUp(store);
    c.change(dir, file);
    const std::string expected =
        c.writes_fail ? "database file " + file.string() + " was removed or replaced" : "";
    for (const Operation& operation : everyOperation()) {
      // Only writes are held to this rule here; a listing's result is left unchecked.
      if (std::string_view(operation.name) == "listNotes") continue;
      SCOPED_TRACE(operation.name);
      EXPECT_EQ(operation.run(store), expected);
    }
    // None of the refused writes reached the file now at the path.
    if (c.writes_fail && fs::exists(file)) {
      EXPECT_TRUE(querySql(file, "SELECT * FROM notes WHERE user = 'ann'").empty());
    }
    // Equal counts mean that no connection stayed in use after a refused write.
    EXPECT_EQ(store.openConnections(), store.idleConnections());
  }
}

// Runs the body with the working directory set to `dir`, then restores it.
void inDirectory(const fs::path& dir, const std::function<void()>& body) {
  // The working directory belongs to the whole process, so later tests would inherit a changed
  // one. A failed ASSERT in the body returns from the body alone, and the restoring line still
  // runs.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

// The message keeps the path relative, without the leading "./": "./db/notes.db" is reported as
// "db/notes.db", not as an absolute path.
TEST_F(NoteStoreTest, TheRemovedFileIsNamedAsTheStoreWasGivenIt) {
  fs::create_directory(dir_.path() / "db");
  execSql(dir_.path() / "db" / "notes.db", kNotesTable);
  inDirectory(dir_.path(), [] {
    NoteStore store("./db/notes.db");
    // Opens the file, so that its removal can be noticed by the next write.
    ASSERT_TRUE(store.newNote("ann", "text", "a1").ok());
    fs::remove("db/notes.db");
    const base::Status refused = store.newNote("ann", "text", "a2");
    EXPECT_EQ(refused.code(), base::StatusCode::kFileReplaced);
    EXPECT_EQ(refused.message(), "database file db/notes.db was removed or replaced");
  });
}

// SQLite creates a missing database file but not the directory it belongs in, so opening fails
// with its code 14, "cannot open".
TEST_F(NoteStoreTest, MissingDirectoryFailsToOpenAndCreatesNothing) {
  const fs::path missing = dir_.path() / "db";
  NoteStore store((missing / "notes.db").string());
  for (const Operation& operation : everyOperation()) {
    SCOPED_TRACE(operation.name);
    const std::string message = operation.run(store);
    EXPECT_TRUE(message.starts_with("unable to open database file")) << message;
    EXPECT_TRUE(message.ends_with("(14)")) << message;
  }
  EXPECT_FALSE(fs::exists(missing));
  // Failed attempts to open must not be counted as connections, even after four of them.
  EXPECT_EQ(store.openConnections(), 0u);
}

TEST_F(NoteStoreTest, FirstCallCreatesAnEmptyFileWithoutTheTable) {
  EXPECT_FALSE(fs::exists(file_));  // creating the store opened nothing
  int index = 0;
  for (const Operation& operation : everyOperation()) {
    SCOPED_TRACE(operation.name);
    // A new file for each operation, so that each is the first call on its store, the listing
    // included.
    const fs::path file = dir_.path() / ("first" + std::to_string(index++) + ".db");
    NoteStore store(file.string());
    EXPECT_EQ(operation.run(store), kNoTableError);
    ASSERT_TRUE(fs::exists(file));
    // A write's transaction wrote nothing either.
    EXPECT_EQ(fs::file_size(file), 0u);
  }
}

// Both the owner and the id must match for a note to go. A removal that matches nothing is a
// success, so the caller cannot tell it from a real one by the status.
TEST_F(NoteStoreTest, RemoveNoteDeletesOnlyTheOwnersNote) {
  execSql(file_, kNotesTable);
  execSql(file_, "INSERT INTO notes VALUES('a1','ann','mine'),('b1','bob','his')");
  const Rows before = allRows(file_);

  ASSERT_TRUE(store_.removeNote("ann", "b1").ok());  // bob's note
  ASSERT_TRUE(store_.removeNote("ann", "zz").ok());  // no such note
  EXPECT_EQ(allRows(file_), before);

  ASSERT_TRUE(store_.removeNote("ann", "a1").ok());
  EXPECT_EQ(allRows(file_), (Rows{{"b1", "bob", "his"}}));
}

// The table has no unique key, so ann has a1 twice. Replacing it removes both and leaves one with
// the new text, four rows becoming three, while bob's note with the same id stays.
TEST_F(NoteStoreTest, ReplaceNoteLeavesOneNoteWithTheNewText) {
  execSql(file_, kNotesTable);
  execSql(file_,
          "INSERT INTO notes VALUES('a1','ann','old'),('a2','ann','other'),"
          "('a1','bob','bob note'),('a1','ann','old twin')");

  base::Status replaced = store_.replaceNote("ann", "new", "a1");
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  // Sorted by user and id, so the check does not depend on where the new row was placed.
  EXPECT_EQ(querySql(file_, "SELECT id, user, data FROM notes ORDER BY user, id"),
            (Rows{{"a1", "ann", "new"}, {"a2", "ann", "other"}, {"a1", "bob", "bob note"}}));

  // With nothing to replace, the note is added.
  base::Status added = store_.replaceNote("ann", "added", "zz");
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_EQ(querySql(file_, "SELECT id, user, data FROM notes WHERE id = 'zz'"),
            (Rows{{"zz", "ann", "added"}}));
}

// Replacing is all or nothing: when the table refuses the new text, the old row must still be
// there, unchanged and in its place.
TEST_F(NoteStoreTest, RefusedReplaceKeepsTheOldNote) {
  struct Case {
    const char* name;
    const char* table;
    const char* data;
    const char* expected;
  };
  // The texts end in SQLite's extended codes, which put the kind of constraint above the base code
  // 19: 19 + 1 * 256 = 275 for CHECK and 19 + 8 * 256 = 2067 for UNIQUE. The first text has 19
  // characters where fewer than 10 are allowed; the second is already bob's.
  const Case cases[] = {
      {"check constraint",
       "CREATE TABLE notes(id TEXT, user TEXT, data TEXT,"
       " CONSTRAINT short_text CHECK(length(data) < 10))",
       "far too long a text", "constraint failed: CHECK constraint failed: short_text (275)"},
      {"unique constraint", "CREATE TABLE notes(id TEXT, user TEXT, data TEXT UNIQUE)", "taken",
       "constraint failed: UNIQUE constraint failed: notes.data (2067)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / ("case" + std::to_string(index++) + ".db");
    execSql(file, c.table);
    execSql(file, "INSERT INTO notes VALUES('a1','ann','old'),('b1','bob','taken')");
    const Rows before = allRows(file);
    NoteStore store(file.string());

    base::Status replaced = store.replaceNote("ann", c.data, "a1");
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.message(), c.expected);
    EXPECT_EQ(allRows(file), before);
    // The connection came back out of the transaction and serves on.
    base::Status stored = store.newNote("ann", "fine", "a2");
    EXPECT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(store.openConnections(), store.idleConnections());
  }
}

// One connection serves the reads, the committer keeps its own.
TEST_F(NoteStoreTest, SequentialCallsReuseTheirConnections) {
  execSql(file_, kNotesTable);
  EXPECT_EQ(store_.openConnections(), 0u);
  // Appended, not "a" + text: g++ 12 at -O3 reports a false overlap for the latter.
  for (int i = 0; i < 5; ++i) {
    // Each round adds a new id, so a0 is there to be replaced from the first round on. The removal
    // of a1 finds a note only in the second round and succeeds in the others too.
    ASSERT_TRUE(store_.newNote("ann", "text", std::string("a").append(std::to_string(i))).ok());
    ASSERT_TRUE(listedNotes(store_, "ann", 100).ok());
    ASSERT_TRUE(store_.replaceNote("ann", "new", "a0").ok());
    ASSERT_TRUE(store_.removeNote("ann", "a1").ok());
  }
  // Twenty calls, four in each of five rounds, and still no more than the two connections.
  EXPECT_EQ(store_.openConnections(), 2u);
  EXPECT_EQ(store_.idleConnections(), 2u);
}

TEST(CreateStore, SqliteDriverGivesAStoreOnTheSource) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.db";
  execSql(file, kNotesTable);
  // Gives a plain pointer that the caller owns, hence the unique_ptr below.
  base::Result<NoteStore*> created = createStore("sqlite", file.string());
  ASSERT_TRUE(created.ok()) << created.message();
  // The service never deletes its store; a test cleans up after itself.
  const std::unique_ptr<NoteStore> store(created.value());
  ASSERT_TRUE(store->newNote("ann", "text", "a1").ok());
  EXPECT_EQ(allRows(file), (Rows{{"a1", "ann", "text"}}));
}

// The name is matched exactly, case included, and is quoted in the message as given, so an empty
// name shows as a pair of quotes.
TEST(CreateStore, RefusesOtherDrivers) {
  const char* const refused[] = {
      "",         // no driver named
      "mysql",    // not built in
      "SQLite",   // names are exact
      "sqlite3",  // names are exact
  };
  for (const char* driver : refused) {
    SCOPED_TRACE(driver);
    base::Result<NoteStore*> created = createStore(driver, "./db/notes.db");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.message(), "unknown database driver \"" + std::string(driver) + "\"");
  }
}

}  // namespace
}  // namespace notesd::notes
