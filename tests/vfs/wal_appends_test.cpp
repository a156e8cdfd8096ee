#include "vfs/wal_appends.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/temp_dir.h"
#include "vfs/mapped_reads.h"

namespace notesd::vfs {
namespace {

struct CloseHandle {
  void operator()(sqlite3* handle) const noexcept { sqlite3_close(handle); }
};
using Handle = std::unique_ptr<sqlite3, CloseHandle>;

Handle openWith(const std::string& file, const char* vfs) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  Handle handle(raw);
  EXPECT_EQ(rc, SQLITE_OK) << file;
  sqlite3_extended_result_codes(handle.get(), 1);
  sqlite3_busy_timeout(handle.get(), 5000);
  return handle;
}

// The store's own layer, and SQLite's system layer with no layer over it (a
// connection of another process, as the console's).
Handle openLayered(const std::string& file) { return openWith(file, mappedReadsVfsName()); }
Handle openPlain(const std::string& file) { return openWith(file, nullptr); }

int exec(sqlite3* handle, const std::string& sql) {
  return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
}

void mustExec(sqlite3* handle, const std::string& sql) {
  ASSERT_EQ(exec(handle, sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(handle);
}

// The one value of a query, as text; "" when it gave no row or failed (the
// failure is the test's).
std::string value(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
    return "";
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
    return "";
  }
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
}

// What every connection must see of the notes table: its rows and bytes.
std::string contents(sqlite3* handle) {
  return value(handle, "SELECT count(*) || ' rows, ' || total(length(data)) FROM notes");
}

std::string expectedContents(int rows, long long bytes) {
  return std::to_string(rows) + " rows, " + std::to_string(bytes) + ".0";
}

// A file of notes in WAL mode in `dir`; its path.
std::string makeWalFile(const testing::TempDir& dir) {
  std::string file = dir.file("notes.db");
  Handle setup = openPlain(file);
  mustExec(setup.get(),
           "PRAGMA journal_mode=WAL; CREATE TABLE notes(id INTEGER PRIMARY KEY, data TEXT)");
  return file;
}

std::string insertSql(int rows, int bytes) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) + ") INSERT INTO notes(data) SELECT hex(randomblob(" +
         std::to_string(bytes / 2) + ")) FROM n";
}

// Each commit, small or larger than what is kept at once, is seen whole by
// a reader on the layer and by one with no layer, whatever the writer's
// sync setting: without a sync at the commit (NORMAL, OFF), SQLite
// publishes the commit right after its last frame is written.
TEST(WalAppends, EveryCommitIsReadByTheOtherConnections) {
  const char* const kSyncSettings[] = {"FULL", "NORMAL", "OFF"};
  struct Commit {
    int rows;
    int bytes;  // each; hex text, twice the random bytes
  };
  const Commit kCommits[] = {
      {1, 10}, {1, 3000}, {5, 200}, {1, 20000}, {40, 4000}, {1, 300000}, {300, 30}, {1, 2},
  };
  for (const char* sync : kSyncSettings) {
    SCOPED_TRACE(sync);
    testing::TempDir dir;
    const std::string file = makeWalFile(dir);
    Handle writer = openLayered(file);
    Handle layered_reader = openLayered(file);
    Handle plain_reader = openPlain(file);
    mustExec(writer.get(), std::string("PRAGMA synchronous=") + sync);
    int rows = 0;
    long long bytes = 0;
    for (int round = 0; round < 3; ++round) {
      for (const Commit& commit : kCommits) {
        SCOPED_TRACE(std::to_string(commit.rows) + " rows of " + std::to_string(commit.bytes));
        mustExec(writer.get(), insertSql(commit.rows, commit.bytes));
        rows += commit.rows;
        bytes += static_cast<long long>(commit.rows) * (commit.bytes / 2 * 2);
        EXPECT_EQ(contents(layered_reader.get()), expectedContents(rows, bytes));
        EXPECT_EQ(contents(plain_reader.get()), expectedContents(rows, bytes));
      }
      // The WAL starts again from its beginning at the next commit.
      EXPECT_EQ(value(writer.get(), "PRAGMA wal_checkpoint(RESTART)"), "0");
    }
    EXPECT_EQ(value(plain_reader.get(), "PRAGMA integrity_check"), "ok");
  }
}

// A transaction too large for its page cache writes frames before its
// commit; rolled back, those frames are nothing, and the next writer (here
// another process's connection) writes its own where they were. Whatever
// the first connection still kept of them must be in the file before that,
// or it would later land on the other writer's frames.
TEST(WalAppends, FramesOfARolledBackTransactionNeverLandOnAnotherWriters) {
  testing::TempDir dir;
  const std::string file = makeWalFile(dir);
  Handle spiller = openLayered(file);
  Handle other = openPlain(file);
  mustExec(spiller.get(), "PRAGMA cache_size=8; PRAGMA synchronous=FULL");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    mustExec(spiller.get(), "BEGIN; " + insertSql(70, 4000 + 300 * round) + "; ROLLBACK");
    // Its frames cover all of the rolled-back ones.
    mustExec(other.get(), insertSql(150, 4000));
    mustExec(spiller.get(), insertSql(1, 100));
    EXPECT_EQ(contents(spiller.get()), expectedContents((round + 1) * 151, (round + 1) * 600100LL));
    EXPECT_EQ(contents(other.get()), expectedContents((round + 1) * 151, (round + 1) * 600100LL));
  }
  EXPECT_EQ(value(other.get(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(other.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  EXPECT_EQ(value(other.get(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(contents(other.get()), expectedContents(4 * 151, 4 * 600100LL));
}

// A transaction that spilled pages to the WAL reads them back from there,
// rewrites some of them in place and commits: it reads what it wrote.
TEST(WalAppends, ATransactionReadsBackThePagesItSpilled) {
  testing::TempDir dir;
  const std::string file = makeWalFile(dir);
  Handle writer = openLayered(file);
  Handle reader = openPlain(file);
  mustExec(writer.get(), "PRAGMA cache_size=8");
  mustExec(writer.get(), "BEGIN; " + insertSql(100, 4000));
  EXPECT_EQ(contents(writer.get()), expectedContents(100, 400000));
  mustExec(writer.get(), "UPDATE notes SET data = lower(data) WHERE id % 3 = 0");
  mustExec(writer.get(), "UPDATE notes SET data = substr(data, 1, 1000) WHERE id % 2 = 0");
  mustExec(writer.get(), "COMMIT");
  const std::string expected = expectedContents(100, 50 * 4000 + 50 * 1000);
  EXPECT_EQ(contents(writer.get()), expected);
  EXPECT_EQ(contents(reader.get()), expected);
  EXPECT_EQ(
      value(reader.get(), "SELECT count(*) FROM notes WHERE id % 3 = 0 AND data <> lower(data)"),
      "0");
  EXPECT_EQ(value(reader.get(), "PRAGMA integrity_check"), "ok");
}

// A file layer under the store's that passes everything on to SQLite's
// system layer, counts the writes made to WAL files, and fails them with a
// chosen code while one is set (a disk that is full or broken).
class FaultyLayer {
 public:
  FaultyLayer() {
    below_ = sqlite3_vfs_find(nullptr);
    vfs_ = *below_;
    vfs_.zName = "notesd-test-faulty";
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(FaultyFile)) + below_->szOsFile;
    vfs_.xOpen = open;
    vfs_.pNext = nullptr;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 0), SQLITE_OK);
    layer_ = registerMappedReadsOver(&vfs_, "notesd-test-mapped-over-faulty");
    EXPECT_NE(layer_, nullptr);
  }
  ~FaultyLayer() {
    layer_.reset();
    sqlite3_vfs_unregister(&vfs_);
  }
  FaultyLayer(const FaultyLayer&) = delete;
  FaultyLayer& operator=(const FaultyLayer&) = delete;

  // The store's layer over this one.
  const char* layered() const { return layer_ != nullptr ? layer_->zName : nullptr; }
  void failWalWritesWith(int code) { fail_with_ = code; }
  int walWrites() const { return wal_writes_; }

 private:
  struct FaultyFile {
    sqlite3_file base;
    sqlite3_file* real;
    FaultyLayer* layer;
    bool wal;
  };
  static FaultyFile& faulty(sqlite3_file* file) { return *reinterpret_cast<FaultyFile*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return faulty(file).real; }
  static const sqlite3_io_methods& methods(sqlite3_file* file) { return *real(file)->pMethods; }

  static int write(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
    FaultyFile& f = faulty(file);
    if (f.wal) {
      ++f.layer->wal_writes_;
      if (f.layer->fail_with_ != SQLITE_OK) return f.layer->fail_with_;
    }
    return methods(file).xWrite(real(file), bytes, amount, offset);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return methods(f).xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return methods(f).xRead(real(f), b, n, o);
      },
      write,
      [](sqlite3_file* f, sqlite3_int64 s) { return methods(f).xTruncate(real(f), s); },
      [](sqlite3_file* f, int flags) { return methods(f).xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* s) { return methods(f).xFileSize(real(f), s); },
      [](sqlite3_file* f, int l) { return methods(f).xLock(real(f), l); },
      [](sqlite3_file* f, int l) { return methods(f).xUnlock(real(f), l); },
      [](sqlite3_file* f, int* out) { return methods(f).xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return methods(f).xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return methods(f).xSectorSize(real(f)); },
      [](sqlite3_file* f) { return methods(f).xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int r, int s, int e, void volatile** out) {
        return methods(f).xShmMap(real(f), r, s, e, out);
      },
      [](sqlite3_file* f, int o, int n, int flags) {
        return methods(f).xShmLock(real(f), o, n, flags);
      },
      [](sqlite3_file* f) { methods(f).xShmBarrier(real(f)); },
      [](sqlite3_file* f, int d) { return methods(f).xShmUnmap(real(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
        return methods(f).xFetch(real(f), o, n, out);
      },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return methods(f).xUnfetch(real(f), o, p); },
  };

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* layer = static_cast<FaultyLayer*>(vfs->pAppData);
    FaultyFile& f = faulty(file);
    f.base.pMethods = nullptr;
    f.real = reinterpret_cast<sqlite3_file*>(&f + 1);
    f.layer = layer;
    f.wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = layer->below_->xOpen(layer->below_, name, f.real, flags, out);
    if (rc != SQLITE_OK) {
      if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
      return rc;
    }
    f.base.pMethods = &kMethods;
    return SQLITE_OK;
  }

  sqlite3_vfs* below_ = nullptr;
  sqlite3_vfs vfs_{};
  OwnedLayer layer_;
  int fail_with_ = SQLITE_OK;
  int wal_writes_ = 0;
};

// A write the file refuses when the gathered appends go to it fails the
// statement whose commit (or page spill) made it, with the code of that
// write, as SQLite's own write would have: the commit is not there for any
// connection, and the next one lands.
TEST(WalAppends, AFailedWriteFailsTheStatementThatMadeIt) {
  const int kCodes[] = {SQLITE_IOERR_WRITE, SQLITE_FULL};
  const char* const kSyncSettings[] = {"FULL", "NORMAL"};
  const int kRowBytes[] = {100, 300000};  // one commit frame; writes before the commit
  for (const int code : kCodes) {
    for (const char* sync : kSyncSettings) {
      for (const int row_bytes : kRowBytes) {
        SCOPED_TRACE(std::string(sqlite3_errstr(code)) + ", " + sync + ", " +
                     std::to_string(row_bytes));
        testing::TempDir dir;
        const std::string file = makeWalFile(dir);
        FaultyLayer faulty;
        ASSERT_NE(faulty.layered(), nullptr);
        Handle writer = openWith(file, faulty.layered());
        Handle reader = openPlain(file);
        mustExec(writer.get(), std::string("PRAGMA synchronous=") + sync);
        mustExec(writer.get(), insertSql(1, row_bytes));

        faulty.failWalWritesWith(code);
        EXPECT_EQ(exec(writer.get(), insertSql(1, row_bytes)), code);
        faulty.failWalWritesWith(SQLITE_OK);
        EXPECT_EQ(contents(reader.get()), expectedContents(1, row_bytes));

        mustExec(writer.get(), insertSql(1, row_bytes));
        EXPECT_EQ(contents(reader.get()), expectedContents(2, 2LL * row_bytes));
        EXPECT_EQ(contents(writer.get()), expectedContents(2, 2LL * row_bytes));
        EXPECT_EQ(value(reader.get(), "PRAGMA integrity_check"), "ok");
      }
    }
  }
}

// A commit of a few pages reaches the file below as one write, not two per
// page.
TEST(WalAppends, ACommitOfAFewPagesIsOneWrite) {
  testing::TempDir dir;
  const std::string file = makeWalFile(dir);
  FaultyLayer faulty;
  ASSERT_NE(faulty.layered(), nullptr);
  Handle writer = openWith(file, faulty.layered());
  mustExec(writer.get(), "CREATE INDEX notes_data ON notes(data)");
  mustExec(writer.get(), insertSql(1, 100));
  const int before = faulty.walWrites();
  mustExec(writer.get(), insertSql(3, 100));  // the table's page and the index's
  EXPECT_EQ(faulty.walWrites() - before, 1);
}

}  // namespace
}  // namespace notesd::vfs
