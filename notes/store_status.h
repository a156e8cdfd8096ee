// Outcome types of the note store: Status (success, or the failure's text)
// and Result<T> (a value, or the failure's text). Both are plain values that
// own their contents; the caller turns a failure into the fatal stop.
// Not synchronized: a value is used by the thread that received it.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace notesd::notes {

// SQLite's text for running out of memory, which begins the text of every
// such failure ("out of memory (7)").
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

// True when a failure's text says the store ran out of memory: a fault of
// the one request that met it, not of the database.
inline bool isOutOfMemory(std::string_view message) {
  return message.substr(0, kOutOfMemoryText.size()) == kOutOfMemoryText;
}

// Success, or a failure carrying the text the process ends with.
class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status success() { return Status(); }
  static Status failure(std::string message) {
    Status status;
    status.failed_ = true;
    status.message_ = std::move(message);
    return status;
  }

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// A value of type T, or a failure carrying its text.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Success holding value; implicit so that `return value;` works.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result failure(std::string message) { return Result(std::nullopt, std::move(message)); }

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
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

 private:
  Result(std::nullopt_t, std::string message) : message_(std::move(message)) {}

  std::optional<T> value_;
  std::string message_;
};

}  // namespace notesd::notes
