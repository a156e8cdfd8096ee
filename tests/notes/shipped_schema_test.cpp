// The store's statements on the file db/schema.sql makes: the index each one
// walks (EXPLAIN QUERY PLAN on the exact texts the store compiles), and the
// order a listing comes back in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "notes/note_store.h"
#include "notes/store_connection.h"
#include "tests/notes/listed_notes.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd::notes {
namespace {

namespace fs = std::filesystem;
using testing::execSql;
using testing::querySql;
using testing::TempDir;

// The plan of a statement, its lines joined by "; ".
std::string planOf(const fs::path& file, Sql sql) {
  std::string plan;
  for (const auto& row : querySql(file, "EXPLAIN QUERY PLAN " + std::string(sqlText(sql)))) {
    if (!plan.empty()) plan += "; ";
    plan += row.at(3);  // id, parent, notused, detail
  }
  return plan;
}

void expectPlans(const fs::path& file) {
  struct Case {
    const char* name;
    Sql sql;
    const char* plan;
  };
  // The listing walks notes_user for the one user (its entries in rowid
  // order; no sort, no temporary b-tree); the delete of /remove and
  // /replace finds the one note by both columns, whatever the user holds.
  const Case cases[] = {
      {"listing", Sql::kList, "SEARCH notes USING INDEX notes_user (user=?)"},
      {"delete", Sql::kDelete, "SEARCH notes USING INDEX notes_id_user (id=? AND user=?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planOf(file, c.sql), c.plan);
  }
}

class ShippedSchema : public ::testing::Test {
 protected:
  void SetUp() override { execSql(file_, testing::shippedSchema()); }

  TempDir dir_;
  fs::path file_ = dir_.path() / "notes.db";
};

TEST_F(ShippedSchema, EachStatementUsesTheIndexMeantForIt) { expectPlans(file_); }

// With statistics from ANALYZE the planner weighs the indexes by what the
// file holds: one user with thousands of notes beside many with a few must
// not turn the delete into a walk of that user's notes.
TEST_F(ShippedSchema, PlansHoldAfterAnalyzeOnAFileWithOneHugeUser) {
  execSql(file_,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
          "INSERT INTO notes SELECT printf('big-%d', i), 'big', 'text' FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
          "INSERT INTO notes SELECT printf('id-%d', i), printf('u%d', i % 100), 'text' FROM n;"
          "ANALYZE;");
  ASSERT_FALSE(querySql(file_, "SELECT * FROM sqlite_stat1").empty());
  expectPlans(file_);
}

// Notes come back in the order they were stored, whatever their ids; a
// replaced note is stored anew, so it comes last.
TEST_F(ShippedSchema, ListingKeepsTheOrderNotesWereStored) {
  NoteStore store(file_.string());
  struct Step {
    enum Kind { kNew, kReplace, kRemove } kind;
    const char* user;
    const char* id;
    const char* text;
  };
  const Step steps[] = {
      {Step::kNew, "ann", "zzz", "first"},
      {Step::kNew, "bob", "mmm", "bob's"},
      {Step::kNew, "ann", "aaa", "second"},
      {Step::kNew, "ann", "mmm", "third"},
      {Step::kReplace, "ann", "zzz", "first, again"},
      {Step::kNew, "ann", "0", "fourth"},
      // The row with the highest rowid goes; the next one stored still
      // comes after every note left.
      {Step::kRemove, "ann", "0", ""},
      {Step::kNew, "ann", "bbb", "fifth"},
  };
  for (const Step& step : steps) {
    base::Status done = step.kind == Step::kNew ? store.newNote(step.user, step.text, step.id)
                        : step.kind == Step::kReplace
                            ? store.replaceNote(step.user, step.text, step.id)
                            : store.removeNote(step.user, step.id);
    ASSERT_TRUE(done.ok()) << done.message();
  }
  base::Result<std::vector<NotePair>> listed = listedNotes(store, "ann", 100);
  ASSERT_TRUE(listed.ok()) << listed.message();
  const std::vector<NotePair> expected = {
      {"aaa", "second"}, {"mmm", "third"}, {"zzz", "first, again"}, {"bbb", "fifth"}};
  EXPECT_EQ(listed.value(), expected);
  // The limit keeps the oldest.
  listed = listedNotes(store, "ann", 2);
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(listed.value(), std::vector<NotePair>(expected.begin(), expected.begin() + 2));
}

}  // namespace
}  // namespace notesd::notes
