#include "notes/store_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "notes/file_layer.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd::notes {
namespace {

// Whether any statement of the connection is mid-run (and so holds a read
// open).
bool anyStatementBusy(sqlite3* handle) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr;
       s = sqlite3_next_stmt(handle, s)) {
    if (sqlite3_stmt_busy(s) != 0) return true;
  }
  return false;
}

TEST(StoreConnection, ARunEndedByAnExceptionLeavesNoStatementMidRun) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file,
                   "CREATE TABLE notes(id TEXT, user TEXT, data TEXT);"
                   "INSERT INTO notes VALUES('a1', 'ann', 'one'), ('a2', 'ann', 'two')");
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
  ASSERT_TRUE(opened.ok()) << opened.message();
  StoreConnection& connection = *opened.value();

  EXPECT_THROW((void)connection.run(Sql::kList, {std::string_view("ann"), std::int64_t{10}},
                                    [](sqlite3_stmt*) -> base::Status { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_FALSE(anyStatementBusy(connection.handle()));
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);

  // The kept statement serves the next run whole.
  int rows = 0;
  base::Status listed =
      connection.run(Sql::kList, {std::string_view("ann"), std::int64_t{10}}, [&](sqlite3_stmt*) {
        ++rows;
        return base::Status::success();
      });
  EXPECT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(rows, 2);
}

std::int64_t pragmaValue(sqlite3* handle, const char* pragma) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, pragma, -1, &statement, nullptr), SQLITE_OK);
  std::int64_t value = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

// How many mappings of `path` this process has (lines of /proc/self/maps
// that end in it).
int processMappings(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      ++count;
    }
  }
  return count;
}

// The ids a listing of `user` gives on `connection`, in order.
std::vector<std::string> listedIds(StoreConnection& connection, std::string_view user) {
  std::vector<std::string> ids;
  base::Status listed =
      connection.run(Sql::kList, {user, std::int64_t{-1}}, [&](sqlite3_stmt* statement) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        return base::Status::success();
      });
  EXPECT_TRUE(listed.ok()) << listed.message();
  return ids;
}

// Every connection reads the file through a mapping with the named ceiling:
// one mapping of the file for all of them, made when the first opens and
// gone when the last closes.
TEST(StoreConnection, ReadsThroughOneMappingSharedByEveryConnection) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file, testing::shippedSchema() +
                             ";WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 200) INSERT INTO notes SELECT 'n' || i, 'ann', "
                             "printf('%.*c', 500, 'x') FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
  std::vector<std::unique_ptr<StoreConnection>> connections;
  for (int i = 0; i < 3; ++i) {
    base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(pragmaValue(opened.value()->handle(), "PRAGMA mmap_size"), kMapCeiling);
    EXPECT_EQ(listedIds(*opened.value(), "ann").size(), 200u);
    connections.push_back(std::move(opened).value());
  }
  EXPECT_EQ(processMappings(file), 1);
  connections.resize(1);
  EXPECT_EQ(processMappings(file), 1);
  EXPECT_EQ(listedIds(*connections[0], "ann").size(), 200u);
  connections.clear();
  EXPECT_EQ(processMappings(file), 0);
}

// A connection whose mmap_size is 0 hands out no mapped page: it reads by
// read calls, and its listing is the same.
TEST(StoreConnection, AConnectionWithoutAMapLimitReadsByReadCalls) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file, testing::shippedSchema() +
                             ";INSERT INTO notes VALUES('n1', 'ann', 'one'), ('n2', 'ann', 'two')");
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(pragmaValue(opened.value()->handle(), "PRAGMA mmap_size = 0"), 0);
  EXPECT_EQ(pragmaValue(opened.value()->handle(), "PRAGMA mmap_size"), 0);
  EXPECT_EQ(listedIds(*opened.value(), "ann"), (std::vector<std::string>{"n1", "n2"}));
}

// Another connection's commits, and the checkpoints that grow the file past
// what it was when the mapping was made or cut its WAL, are read exactly:
// the mapping is the file's current bytes, and a page is handed out only
// before the file's end as last read.
TEST(StoreConnection, MappedReadsFollowAFileThatGrows) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file, testing::shippedSchema());
  base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(file);
  ASSERT_TRUE(opened.ok()) << opened.message();
  StoreConnection& reader = *opened.value();

  struct Step {
    const char* name;
    int notes;         // added for "ann", each of about 1 KiB, by another connection
    const char* then;  // run after, on that connection
  };
  const Step steps[] = {
      {"a few, left in the WAL", 3, ""},
      {"many, checkpointed into a larger file", 400, "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"more, passive checkpoint", 900, "PRAGMA wal_checkpoint(PASSIVE)"},
      {"deleted and vacuumed: the file shrinks", 0,
       "DELETE FROM notes WHERE rowid % 2 = 0; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)"},
      {"grown again past the old end", 1500, "PRAGMA wal_checkpoint(TRUNCATE)"},
  };
  int added = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::string sql = "BEGIN;";
    for (int i = 0; i < step.notes; ++i, ++added) {
      sql += "INSERT INTO notes VALUES('n" + std::to_string(added) + "', 'ann', printf('%.*c', " +
             std::to_string(900 + added % 200) + ", 'x'));";
    }
    sql += "COMMIT;";
    testing::execSql(file, sql + step.then);
    std::vector<std::string> expected;
    for (const std::vector<std::string>& row :
         testing::querySql(file, "SELECT id FROM notes WHERE user = 'ann' ORDER BY rowid")) {
      expected.push_back(row[0]);
    }
    EXPECT_EQ(listedIds(reader, "ann"), expected);
    ASSERT_EQ(listedIds(reader, "nobody"), std::vector<std::string>{});
  }
}

// Whether another process finds the bytes SQLite locks for a reader of
// `path` (its shared range) locked by this one: a child asks the system
// which lock stands in the way of writing them.
bool readLockSeenFromOutside(const std::string& path) {
  // SQLite's lock bytes sit just past the first GiB of the file; a reader
  // holds a read lock on the 510 bytes that follow the pending and
  // reserved bytes.
  constexpr off_t kSharedFirst = 0x40000000 + 2;
  constexpr off_t kSharedSize = 510;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe in the child of a process with threads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kSharedFirst;
    probe.l_len = kSharedSize;
    if (::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the probe itself failed";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A connection in WAL mode keeps a read lock on the file while it is open:
// it keeps any other process from taking the file whole, which a process's
// last connection does at its close to copy the WAL back and delete it.
// Opening and closing connections beside it must leave that lock alone
// (on this system closing any descriptor of a file drops every lock the
// process holds on it), so no other process may ever delete a WAL that
// connections of this one still write.
TEST(StoreConnection, OpeningAndClosingOthersLeavesAConnectionsLockInPlace) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notes.db").string();
  testing::execSql(file,
                   testing::shippedSchema() + ";INSERT INTO notes VALUES('n1', 'ann', 'one')");
  base::Result<std::unique_ptr<StoreConnection>> first = StoreConnection::open(file);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(listedIds(*first.value(), "ann"), std::vector<std::string>{"n1"});
  ASSERT_TRUE(readLockSeenFromOutside(file));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    base::Result<std::unique_ptr<StoreConnection>> other = StoreConnection::open(file);
    ASSERT_TRUE(other.ok()) << other.message();
    EXPECT_TRUE(readLockSeenFromOutside(file)) << "after another connection opened";
    EXPECT_EQ(listedIds(*other.value(), "ann"), std::vector<std::string>{"n1"});
    other.value().reset();
    EXPECT_TRUE(readLockSeenFromOutside(file)) << "after another connection closed";
  }
  EXPECT_EQ(listedIds(*first.value(), "ann"), std::vector<std::string>{"n1"});
  first.value().reset();
  EXPECT_FALSE(readLockSeenFromOutside(file));
}

TEST(StoreConnection, AFailedOpenNamesThePathAndWhy) {
  testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string location;
    std::string expected;
  };
  const std::string r = root.string();
  const Case cases[] = {
      {"no directory", [] {}, r + "/db/notes.db",
       "unable to open database file " + r + "/db/notes.db: no such directory " + r + "/db (14)"},
      {"the directory a file", [&] { std::ofstream(root / "plain") << "x"; }, r + "/plain/notes.db",
       "unable to open database file " + r + "/plain/notes.db: " + r +
           "/plain is not a directory (14)"},
      {"the file a directory",
       [&] { std::filesystem::create_directories(root / "d" / "notes.db"); }, r + "/d/notes.db",
       "unable to open database file " + r + "/d/notes.db: " + r +
           "/d/notes.db is a directory (14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(c.location);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.status().message(), c.expected);
  }
}

// The open's failure text, from a child process set up by `setup` (which
// returns false when it cannot be done here); empty when it could not.
std::string openFailureInChild(const std::function<bool()>& setup, const std::string& location) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string message = "(not set up)";
    if (setup()) {
      base::Result<std::unique_ptr<StoreConnection>> opened = StoreConnection::open(location);
      message = opened.ok() ? "(opened)" : opened.status().message();
    }
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return message;
}

// The directory writable by nobody else, or on a read-only mount: the
// reason is the system's for the directory, as SQLite's own errno is that
// of its read-only retry.
TEST(StoreConnection, AFileThatCannotBeCreatedIsNamedWithTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a user of its own, a mount of its own";
  testing::TempDir dir;
  const std::string r = dir.path().string();
  std::filesystem::create_directories(dir.path() / "db");
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string location = r + "/db/notes.db";
  const std::string as_nobody =
      openFailureInChild([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, location);
  EXPECT_EQ(as_nobody, "unable to open database file " + location + ": cannot create it in " + r +
                           "/db: permission denied (14)");
  const std::string read_only = openFailureInChild(
      [&] {
        const std::string db = r + "/db";
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(db.c_str(), db.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, db.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                   0;
      },
      location);
  if (read_only == "(not set up)") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(read_only, "unable to open database file " + location + ": cannot create it in " + r +
                           "/db: read-only file system (14)");
}

}  // namespace
}  // namespace notesd::notes
