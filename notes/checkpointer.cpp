#include "notes/checkpointer.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include "notes/store_connection.h"

namespace notesd::notes {
namespace {

// Reads the file's header and the schema, and nothing of the table.
constexpr const char* kFirstRead = "PRAGMA schema_version";

}  // namespace

Checkpointer::Checkpointer(Open open) : open_connection_(std::move(open)) {
  thread_ = std::thread([this] { loop(); });
}

Checkpointer::~Checkpointer() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  signal_.notifyOne();
  thread_.join();
}

void Checkpointer::request() {
  {
    base::MutexLock lock(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  signal_.notifyOne();
}

void Checkpointer::close() {
  {
    base::MutexLock lock(mutex_);
    close_ = true;
  }
  signal_.notifyOne();
}

void Checkpointer::loop() {
  for (;;) {
    bool run = false;
    bool close = false;
    {
      base::MutexLock lock(mutex_);
      while (!requested_ && !close_ && !stopping_) signal_.wait(mutex_);
      if (stopping_) break;
      run = std::exchange(requested_, false);
      close = std::exchange(close_, false);
    }
    if (run) {
      if (connection_ == nullptr) {
        Result<std::unique_ptr<StoreConnection>> opened = open_connection_();
        // A checkpoint on a connection that has read nothing yet does
        // nothing: SQLite opens the WAL at the first read, once it has seen
        // in the file's header that the file is in WAL mode.
        if (opened.ok() && sqlite3_exec(opened.value()->handle(), kFirstRead, nullptr, nullptr,
                                        nullptr) == SQLITE_OK) {
          connection_ = std::move(opened).value();
        }
      }
      if (connection_ != nullptr) {
        open_ = true;
        // Its failure (busy: another checkpoint runs; an I/O error) is let
        // go, as SQLite lets go of its own: the WAL keeps every committed
        // write until a later checkpoint copies it.
        (void)sqlite3_wal_checkpoint_v2(connection_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                        nullptr, nullptr);
      }
      runs_.fetch_add(1);
    }
    if (close) {
      connection_.reset();
      open_ = false;
    }
  }
  connection_.reset();
  open_ = false;
}

}  // namespace notesd::notes
