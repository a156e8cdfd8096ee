#include "notes/wal_checkpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "notes/store_connection.h"
#include "notes/store_status.h"

namespace notesd::notes {

WalCheckpointer::WalCheckpointer(Hooks hooks) : hooks_(std::move(hooks)) {
  thread_ = std::thread([this] { loop(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_signal_.notifyOne();
  thread_.join();
}

void WalCheckpointer::request() {
  {
    base::MutexLock lock(mutex_);
    if (passive_asked_) return;
    passive_asked_ = true;
  }
  work_signal_.notifyOne();
}

void WalCheckpointer::runNow(Pass pass) {
  base::MutexLock lock(mutex_);
  const std::uint64_t mine = ++now_asked_;
  if (pass == Pass::kRestart) restart_asked_ = true;
  work_signal_.notifyOne();
  while (now_done_ < mine) done_signal_.wait(mutex_);
}

void WalCheckpointer::loop() {
  mutex_.lock();
  for (;;) {
    const auto close_at = std::chrono::steady_clock::now() + hooks_.idle_close;
    while (!stopping_ && !passive_asked_ && now_done_ == now_asked_) {
      if (connection_ == nullptr) {
        work_signal_.wait(mutex_);
      } else if (!work_signal_.waitUntil(mutex_, close_at) &&
                 std::chrono::steady_clock::now() >= close_at) {
        // Closed outside the lock: SQLite may take its time.
        mutex_.unlock();
        closeConnection();
        mutex_.lock();
      }
    }
    // A runNow() waiting is served before stopping, so that none is left
    // waiting; a request alone is not.
    if (now_done_ == now_asked_ && stopping_) break;
    const std::uint64_t serving = now_asked_;
    const Pass pass = restart_asked_ ? Pass::kRestart : Pass::kPassive;
    restart_asked_ = false;
    // This pass does what a request asked for as well.
    passive_asked_ = false;
    mutex_.unlock();
    runPass(pass);
    mutex_.lock();
    if (serving > now_done_) {
      now_done_ = serving;
      done_signal_.notifyAll();
    }
  }
  mutex_.unlock();
  closeConnection();
}

namespace {

// A read of the file's header: SQLite opens the WAL of a connection only
// when a transaction finds the file in WAL mode, and before that its
// checkpoints do nothing.
constexpr const char* kReadHeader = "PRAGMA schema_version";

}  // namespace

void WalCheckpointer::runPass(Pass pass) {
  if (connection_ == nullptr) {
    Result<std::unique_ptr<StoreConnection>> opened = hooks_.open();
    // Tried again at the next pass.
    if (!opened.ok()) return;
    connection_ = std::move(opened).value();
    // A PASSIVE pass waits for no lock; a RESTART one no longer than this.
    (void)sqlite3_busy_timeout(connection_->handle(), hooks_.restart_wait_ms);
    open_.store(true, std::memory_order_release);
    wal_open_ = false;
  }
  running_.store(true, std::memory_order_release);
  if (!wal_open_) {
    (void)sqlite3_exec(connection_->handle(), kReadHeader, nullptr, nullptr, nullptr);
  }
  hooks_.begins();
  // The WAL's frames come back as -1 while the connection has no WAL open
  // (a read of the header opens it at the next pass).
  int wal_frames = -1;
  (void)sqlite3_wal_checkpoint_v2(
      connection_->handle(), nullptr,
      pass == Pass::kRestart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &wal_frames,
      nullptr);
  wal_open_ = wal_frames >= 0;
  hooks_.ends();
  running_.store(false, std::memory_order_release);
}

void WalCheckpointer::closeConnection() {
  connection_.reset();
  open_.store(false, std::memory_order_release);
}

}  // namespace notesd::notes
