// Shared mappings: one read-only mapping of a file for every user of it in
// the process, found by the file's device and inode, made when the first
// attaches and unmapped when the last lets go, never in between. A shared
// mapping shows the file's current bytes, so it is never made again as the
// file grows or changes; users touch only the pages below the file's end.
//
// Each mapping keeps the descriptor it was made from until the last user
// lets go. Closing any descriptor of a file drops every lock the process
// holds on that file (POSIX record locks belong to the process and the
// file, not to the descriptor), and SQLite's connections hold theirs all
// along: in WAL mode a read lock on the file for as long as they are open,
// which keeps any other process from taking the file whole (as a process's
// last connection does at its close, to copy the WAL back and delete it).
// So no descriptor of the file is closed while a user has it attached.
//
// Ownership: the registry owns the mappings; attach() hands out a handle
// that lets go at its end. Thread-safety: attach() and the handle's end may
// run on any thread at once (one lock, held for the lookup and the mmap);
// the registry must outlive every handle.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace notesd::vfs {

// Unmaps `length` bytes at the pointer given. munmap fails only for an
// address that is no mapping (a fault of ours): that is logged, nothing
// else can be done about it.
struct Unmap {
  std::size_t length = 0;
  void operator()(void* bytes) const noexcept;
};
using MappedBytes = std::unique_ptr<void, Unmap>;

// One file's mapping and the users that share it.
struct SharedMapping {
  SharedMapping(dev_t file_device, ino_t file_inode) : device(file_device), inode(file_inode) {}

  const dev_t device;
  const ino_t inode;
  // Null when the system gave no mapping: its users then read the file
  // some other way. Set under the registry's lock; users read it through
  // bytesOf().
  MappedBytes bytes;
  base::UniqueFd descriptor;
  // Every user that has the file attached, mapped or not.
  int users = 1;
};

class SharedMappings {
 public:
  // Each mapping covers the first `length` bytes of its file, whatever the
  // file's size (address space, not memory).
  explicit SharedMappings(std::size_t length) : length_(length) {}
  SharedMappings(const SharedMappings&) = delete;
  SharedMappings& operator=(const SharedMappings&) = delete;

  // Lets go of a mapping: the last user's unmaps it and closes its
  // descriptor.
  struct Detach {
    SharedMappings* registry = nullptr;
    void operator()(SharedMapping* mapping) const noexcept;
  };
  using Attached = std::unique_ptr<SharedMapping, Detach>;

  // The entry of the file `named` describes (as stat found it at `name`),
  // made if none is, with its mapping when one can be had (tried again at
  // each attach until it is). The first attach opens the file at `name`
  // once, and only when that descriptor names the same file is it kept and
  // mapped. Null only when no entry can be allocated. Let the handle go
  // only after the user's own descriptors of the file are closed.
  Attached attach(const char* name, const struct stat& named) EXCLUDES(mutex_);

  // The mapping's bytes as they are now (null: none yet), read under the
  // lock: another attach may map the file meanwhile.
  const char* bytesOf(const SharedMapping& mapping) EXCLUDES(mutex_);

  std::size_t length() const { return length_; }

 private:
  void detach(SharedMapping* mapping) EXCLUDES(mutex_);
  void map(SharedMapping& mapping, const char* name) const;

  const std::size_t length_;
  base::Mutex mutex_;
  std::vector<std::unique_ptr<SharedMapping>> mappings_ GUARDED_BY(mutex_);
};

}  // namespace notesd::vfs
