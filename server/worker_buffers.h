// WorkerBuffers: what a worker thread lends to the connection it drives, so
// that a reply which goes out at once costs no allocation of its own: the
// buffer of its bytes on their way to the socket, and a spare text, the
// buffer of the last small body framed, which the next listing is made in.
// A parked connection keeps a buffer only for bytes that wait to be sent.
//
// Ownership: each worker owns one, for its life; a connection borrows it
// for one advance() and never keeps a pointer to it after.
#pragma once

#include <cstddef>
#include <string>

namespace notesd::server {

struct WorkerBuffers {
  // Buffers larger than this go back to the system instead of being kept:
  // a large reply is rare, and its room would stay with the worker.
  static constexpr std::size_t kKept = 16 * 1024;

  std::string reply;
  std::string spare_text;
};

}  // namespace notesd::server
