#include "vfs/shared_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace notesd::vfs {

void Unmap::operator()(void* bytes) const noexcept {
  if (::munmap(bytes, length) != 0) {
    base::logLine("munmap: " + base::errorText(errno) + " (a file's shared mapping)");
  }
}

void SharedMappings::Detach::operator()(SharedMapping* mapping) const noexcept {
  registry->detach(mapping);
}

SharedMappings::Attached SharedMappings::attach(const char* name, const struct stat& named) {
  base::MutexLock lock(mutex_);
  for (const std::unique_ptr<SharedMapping>& mapping : mappings_) {
    if (mapping->device == named.st_dev && mapping->inode == named.st_ino) {
      ++mapping->users;
      if (mapping->bytes == nullptr) map(*mapping, name);
      return Attached(mapping.get(), Detach{this});
    }
  }
  // Allocated before anything is opened, so that a failure closes nothing;
  // no exception may leave here (the caller is a callback of SQLite's).
  std::unique_ptr<SharedMapping> made(new (std::nothrow) SharedMapping(named.st_dev, named.st_ino));
  if (made == nullptr) return nullptr;
  try {
    mappings_.reserve(mappings_.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  map(*made, name);
  SharedMapping* mapping = made.get();
  mappings_.push_back(std::move(made));  // room reserved: cannot throw
  return Attached(mapping, Detach{this});
}

const char* SharedMappings::bytesOf(const SharedMapping& mapping) {
  base::MutexLock lock(mutex_);
  return static_cast<const char*>(mapping.bytes.get());
}

// After the user's own descriptor of the file is closed. The last user's
// entry goes under the lock, its descriptor with it: an attach of the same
// file that followed could otherwise have its connection take a lock that
// this close then drops.
void SharedMappings::detach(SharedMapping* mapping) {
  base::MutexLock lock(mutex_);
  if (--mapping->users > 0) return;
  std::erase_if(mappings_, [mapping](const auto& entry) { return entry.get() == mapping; });
}

// Opens the file at `name` once, when it is still the file of the entry,
// and maps it. A descriptor that names another file is closed at once (no
// lock of ours is on that one); the entry's own is kept, mapped or not.
void SharedMappings::map(SharedMapping& mapping, const char* name) const {
  if (!mapping.descriptor.valid()) {
    base::UniqueFd fd(::open(name, O_RDONLY | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != mapping.device || opened.st_ino != mapping.inode) {
      return;
    }
    mapping.descriptor = std::move(fd);
  }
  void* bytes = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, mapping.descriptor.get(), 0);
  if (bytes != MAP_FAILED) mapping.bytes = MappedBytes(bytes, Unmap{length_});
}

}  // namespace notesd::vfs
