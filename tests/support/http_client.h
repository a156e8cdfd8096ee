// A small raw HTTP client for tests: connects over loopback, sends exact
// bytes and reads replies back as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace notesd::testing {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);

  bool connected() const { return fd_.valid(); }
  // The socket, for a test's own socket calls; the client still owns it.
  int fd() const { return fd_.get(); }
  // Sends all of `bytes`; false at the first failure (once the server has
  // closed, say). Safe beside a read on another thread.
  bool send(std::string_view bytes);
  // Half-closes: the server sees the end of the stream after what was sent.
  void shutdownWrite();
  // Everything until the server closes (or `timeout_ms` passes without data).
  std::string readAll(int timeout_ms = 5000);
  // Everything up to and including the first `end`, as soon as it has come;
  // what follows stays for the next read. nullopt when the connection closes
  // first or `timeout_ms` passes without data.
  std::optional<std::string> readUntil(std::string_view end, int timeout_ms = 5000);
  // Exactly one reply: head, then a body framed by Content-Length or chunked
  // (none for `head_request`); close-delimited bodies read to the end.
  // nullopt when the connection closed before a whole reply arrived.
  std::optional<std::string> readReply(bool head_request = false, int timeout_ms = 5000);
  // True when the server has closed the connection (reads end of stream);
  // false when data comes first or nothing comes for `timeout_ms`.
  bool closedByPeer(int timeout_ms = 30000);

  // What came until the end of the stream, read `step` bytes at a time (a
  // client that reads slowly); `ended` false when a failed read or
  // `timeout_ms` without a byte came first.
  struct Ending {
    std::string bytes;
    bool ended = false;
  };
  Ending readToEnd(std::size_t step = 4096, int timeout_ms = 10000);

 private:
  bool fillOnce(int timeout_ms);

  base::UniqueFd fd_;
  std::string pending_;
};

// Sends the bytes on a fresh connection, half-closes and returns all that
// comes back.
std::string exchange(std::uint16_t port, std::string_view request);

// The body of a chunked reply (head included), or "malformed" when its
// framing is not whole.
std::string unchunk(std::string_view reply);

// Replaces the value of every "Date:" header by "*", so that replies can be
// compared byte for byte.
std::string maskDate(std::string_view reply);

}  // namespace notesd::testing
