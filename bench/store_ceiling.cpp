// The store's ceiling: the service's own SQL run straight on SQLite from K
// threads, each with a connection of its own, with no HTTP and no pool. What
// the service does per request can be no faster than this.
//
//   store_ceiling --db FILE --mode list|insert [--threads K] [--seconds S]
//                 [--users U] [--limit L] [--mmap BYTES] [--batch N]
//                 [--autocheckpoint PAGES] [--compile-each]
//
// list:   "SELECT * FROM notes WHERE user = ? LIMIT ?" for a random user
//         "u<k>" (k below U), every column of every row read as text.
// insert: "INSERT INTO notes VALUES(?, ?, ?)", one commit per insert, with
//         synchronous=FULL (the file's own journal mode, WAL for the
//         benchmark fixture); writers wait for the write lock.
// Statements are compiled once per thread and reset after each run, unless
// --compile-each compiles and finalizes one per run. --mmap sets PRAGMA
// mmap_size on every connection, so pages are read through a mapping of the
// file as the service reads them. --batch N commits N inserts at a time
// (one thread is then the natural choice: writers take turns anyway); an
// operation is still one insert, its latency that of its transaction.
// --autocheckpoint sets the WAL's size in pages at which a commit
// checkpoints.
//
// Prints one line of JSON: operations, seconds, operations per second, the
// p50 and p99 of one operation in microseconds, and SQLite's version. Any SQLite failure ends
// the program with its message and status 1.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kListSql = "SELECT * FROM notes WHERE user = ? LIMIT ?";
constexpr std::string_view kInsertSql = "INSERT INTO notes VALUES(?, ?, ?)";
// The service's open flags.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// Writers queue on SQLite's write lock instead of failing on it.
constexpr int kBusyTimeoutMs = 60'000;

enum class Mode { kList, kInsert };

struct Options {
  std::string db;
  Mode mode = Mode::kList;
  int threads = 1;
  double seconds = 5;
  std::int64_t users = 1000;
  std::int64_t limit = 10;
  bool compile_each = false;
  // PRAGMA mmap_size for every connection; 0 reads by read calls.
  std::int64_t mmap_bytes = 0;
  // Inserts per transaction; above 1, each transaction is BEGIN IMMEDIATE,
  // that many inserts and COMMIT, as a committer that batches writes runs them.
  int batch = 1;
  // PRAGMA wal_autocheckpoint for every connection; 0 leaves SQLite's own.
  int autocheckpoint = 0;
};

struct CloseConnection {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

[[noreturn]] void die(std::string_view what, sqlite3* connection, int code) {
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  std::fprintf(stderr, "store_ceiling: %.*s: %s (%d)\n", static_cast<int>(what.size()), what.data(),
               message, code);
  std::exit(1);
}

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "store_ceiling: %.*s\nusage: store_ceiling --db FILE --mode list|insert "
               "[--threads K] [--seconds S] [--users U] [--limit L] [--mmap BYTES] [--batch N] "
               "[--autocheckpoint PAGES] [--compile-each]\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

template <typename Number>
Number parseNumber(std::string_view text, std::string_view name) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
    usage(std::string(name) + " needs a positive number");
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--compile-each") {
      options.compile_each = true;
      continue;
    }
    if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
    const std::string_view value = argv[++i];
    if (flag == "--db") {
      options.db = value;
    } else if (flag == "--mode") {
      if (value == "list") {
        options.mode = Mode::kList;
      } else if (value == "insert") {
        options.mode = Mode::kInsert;
      } else {
        usage("--mode is list or insert");
      }
    } else if (flag == "--threads") {
      options.threads = parseNumber<int>(value, flag);
    } else if (flag == "--seconds") {
      options.seconds = parseNumber<double>(value, flag);
    } else if (flag == "--users") {
      options.users = parseNumber<std::int64_t>(value, flag);
    } else if (flag == "--limit") {
      options.limit = parseNumber<std::int64_t>(value, flag);
    } else if (flag == "--autocheckpoint") {
      options.autocheckpoint = parseNumber<int>(value, flag);
    } else if (flag == "--batch") {
      options.batch = parseNumber<int>(value, flag);
    } else if (flag == "--mmap") {
      options.mmap_bytes = parseNumber<std::int64_t>(value, flag);
    } else {
      usage("unknown option " + std::string(flag));
    }
  }
  if (options.db.empty()) usage("--db is required");
  return options;
}

void execute(sqlite3* connection, const char* sql) {
  const int rc = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) die(sql, connection, rc);
}

Connection openConnection(const Options& options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(options.db.c_str(), &raw, kOpenFlags, nullptr);
  Connection connection(raw);  // a failed open still hands back a handle to close
  if (rc != SQLITE_OK) die("open", connection.get(), rc);
  sqlite3_extended_result_codes(connection.get(), 1);
  sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs);
  if (options.mmap_bytes > 0) {
    execute(connection.get(), ("PRAGMA mmap_size=" + std::to_string(options.mmap_bytes)).c_str());
  }
  if (options.autocheckpoint > 0) {
    execute(connection.get(),
            ("PRAGMA wal_autocheckpoint=" + std::to_string(options.autocheckpoint)).c_str());
  }
  if (options.mode == Mode::kInsert) execute(connection.get(), "PRAGMA synchronous=FULL");
  return connection;
}

Statement prepare(sqlite3* connection, std::string_view sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) die("prepare", connection, rc);
  return statement;
}

void bindText(sqlite3* connection, sqlite3_stmt* statement, int index, std::string_view text) {
  const int rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_STATIC);
  if (rc != SQLITE_OK) die("bind", connection, rc);
}

// One listing; returns the bytes read so the work cannot be skipped.
std::size_t listOnce(sqlite3* connection, sqlite3_stmt* statement, std::string_view user,
                     std::int64_t limit) {
  bindText(connection, statement, 1, user);
  int rc = sqlite3_bind_int64(statement, 2, limit);
  if (rc != SQLITE_OK) die("bind", connection, rc);
  std::size_t bytes = 0;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int column = 0; column < 3; ++column) {
      if (sqlite3_column_text(statement, column) == nullptr)
        die("NULL column", nullptr, SQLITE_MISMATCH);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    }
  }
  if (rc != SQLITE_DONE) die("step", connection, rc);
  return bytes;
}

void insertOnce(sqlite3* connection, sqlite3_stmt* statement, std::string_view id,
                std::string_view user, std::string_view data) {
  bindText(connection, statement, 1, id);
  bindText(connection, statement, 2, user);
  bindText(connection, statement, 3, data);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) die("step", connection, rc);
}

struct ThreadResult {
  std::vector<float> latencies_us;
  std::size_t sink = 0;
};

void runThread(const Options& options, int index, std::latch& start, const std::atomic<bool>& stop,
               ThreadResult& result) {
  Connection connection = openConnection(options);
  sqlite3* db = connection.get();
  const std::string_view sql = options.mode == Mode::kList ? kListSql : kInsertSql;
  Statement kept;
  if (!options.compile_each) kept = prepare(db, sql, true);
  std::mt19937_64 random(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(index + 1));
  std::uniform_int_distribution<std::int64_t> pick_user(0, options.users - 1);
  const std::string data = "ceiling note from thread " + std::to_string(index);
  std::string user;
  std::string id;
  result.latencies_us.reserve(1 << 20);
  start.arrive_and_wait();
  for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
    user.assign(1, 'u').append(std::to_string(pick_user(random)));
    const Clock::time_point begin = Clock::now();
    Statement fresh;
    sqlite3_stmt* statement = kept.get();
    if (options.compile_each) {
      fresh = prepare(db, sql, false);
      statement = fresh.get();
    }
    if (options.mode == Mode::kList) {
      result.sink += listOnce(db, statement, user, options.limit);
    } else if (options.batch == 1) {
      id.assign("ceiling-").append(std::to_string(index)).append("-").append(std::to_string(n));
      insertOnce(db, statement, id, user, data);
    } else {
      execute(db, "BEGIN IMMEDIATE");
      for (int i = 0; i < options.batch; ++i, ++n) {
        if (i > 0) {
          user.assign(1, 'u').append(std::to_string(pick_user(random)));
          sqlite3_reset(statement);
        }
        id.assign("ceiling-").append(std::to_string(index)).append("-").append(std::to_string(n));
        insertOnce(db, statement, id, user, data);
      }
      --n;
      execute(db, "COMMIT");
    }
    if (options.compile_each) {
      fresh.reset();
    } else {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
    const std::chrono::duration<float, std::micro> took = Clock::now() - begin;
    const int inserts = options.mode == Mode::kInsert ? options.batch : 1;
    for (int i = 0; i < inserts; ++i) result.latencies_us.push_back(took.count());
  }
}

float percentile(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(static_cast<double>(sorted.size()) * p);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  // As the service runs it: no memory statistics, so no global mutex per allocation.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (sqlite3_threadsafe() == 0) die("threading", nullptr, SQLITE_MISUSE);

  std::vector<ThreadResult> results(static_cast<std::size_t>(options.threads));
  std::vector<std::thread> threads;
  std::latch start(options.threads + 1);
  std::atomic<bool> stop{false};
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back(runThread, std::cref(options), i, std::ref(start), std::cref(stop),
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  start.arrive_and_wait();
  const Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> elapsed = Clock::now() - begin;

  std::vector<float> all;
  std::size_t sink = 0;
  for (const ThreadResult& result : results) {
    all.insert(all.end(), result.latencies_us.begin(), result.latencies_us.end());
    sink += result.sink;
  }
  std::sort(all.begin(), all.end());
  std::printf(
      "{\"mode\":\"%s\",\"compile_each\":%s,\"mmap_bytes\":%lld,\"batch\":%d,\"threads\":%d,"
      "\"ops\":%zu,"
      "\"seconds\":%.3f,"
      "\"ops_per_s\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"bytes_read\":%zu,"
      "\"sqlite\":\"%s\"}\n",
      options.mode == Mode::kList ? "list" : "insert", options.compile_each ? "true" : "false",
      static_cast<long long>(options.mmap_bytes), options.batch, options.threads, all.size(),
      elapsed.count(), static_cast<double>(all.size()) / elapsed.count(),
      static_cast<double>(percentile(all, 0.5)), static_cast<double>(percentile(all, 0.99)), sink,
      sqlite3_libversion());
  return 0;
}
