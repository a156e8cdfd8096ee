// Outcome types: Status (success, or a failure's code and
// text) and Result<T> (a value, or a failure). Both are plain values that
// own their contents. Callers decide by the code; the text is what the
// process ends with (the fatal stop). Not synchronized: a value is used by
// the thread that received it.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace notesd::base {

// What became of an operation, as far as any caller needs to tell.
enum class StatusCode {
  kOk,
  kFailed,        // the database or the store failed: the fatal stop
  kOutOfMemory,   // SQLite could not allocate: a fault of the one request
  kFileReplaced,  // the database file was removed or replaced under the store
  kNotRun,        // the write's batch ended by an exception before the write
  kUnsupported,   // the system lacks the call (ENOSYS): a fallback may serve
};

// Success, or a failure: its code, and the text the process ends with.
class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status success() { return Status(); }
  // `code` is any but kOk.
  static Status failure(StatusCode code, std::string message) {
    assert(code != StatusCode::kOk);
    Status status;
    status.code_ = code;
    status.message_ = std::move(message);
    return status;
  }
  static Status failure(std::string message) {
    return failure(StatusCode::kFailed, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// A value of type T, or a failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Success holding value; implicit so that `return value;` works.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `status` is a failure.
  static Result failure(Status status) {
    assert(!status.ok());
    return Result(std::nullopt, std::move(status));
  }
  static Result failure(std::string message) {
    return failure(Status::failure(std::move(message)));
  }

  bool ok() const { return value_.has_value(); }
  // The held value; only valid when ok().
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  // The failure; success when ok().
  const Status& status() const { return status_; }
  // The failure's text; empty on success.
  const std::string& message() const { return status_.message(); }

 private:
  Result(std::nullopt_t, Status status) : status_(std::move(status)) {}

  std::optional<T> value_;
  Status status_;
};

}  // namespace notesd::base
