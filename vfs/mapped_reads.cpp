#include "vfs/mapped_reads.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "vfs/wal_appends.h"

namespace notesd::notes {
namespace {

constexpr const char* kLayerName = "notesd-mapped";

// One mapping of a database file, shared by every connection of the
// process that has the file open: kMapCeiling bytes of address space from
// the file's start, made once, whatever the file's size. Pages past the
// file's end are never touched (each connection hands out only pages below
// the size it last saw), and those the file grows into become readable in
// place: a shared mapping shows the file's current bytes, so the mapping is
// never made again as the file grows or changes. It goes with the last
// connection on the file.
//
// It keeps the descriptor it was made from until then. Closing any
// descriptor of a file drops every lock the process holds on that file
// (POSIX record locks belong to the process and the file, not to the
// descriptor), and SQLite's connections hold theirs all along: in WAL mode
// a read lock on the file for as long as they are open, which keeps any
// other process from taking the file whole (as a process's last connection
// does at its close, to copy the WAL back and delete it). So no descriptor
// of the file is closed while a connection of this layer has it open.
struct SharedMapping {
  SharedMapping(dev_t file_device, ino_t file_inode) : device(file_device), inode(file_inode) {}

  const dev_t device;
  const ino_t inode;
  // Null when the system gave no mapping: the connections then read as the
  // system layer does, by its own mapping or by read calls.
  void* bytes = nullptr;
  base::UniqueFd descriptor;
  // Every connection of the layer that has the file open, mapped or not.
  int users = 1;
};

// The mappings of the files open now. Process-wide, as the layer is: the
// connections of every store share a file's mapping.
class Mappings {
 public:
  // The entry of the file `named` describes (as stat found it at `name`),
  // made if none is: with its mapping when one can be had (tried again at
  // each open until it is). Null only when no entry can be allocated.
  SharedMapping* attach(const char* name, const struct stat& named) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (SharedMapping* mapping : mappings_) {
      if (mapping->device == named.st_dev && mapping->inode == named.st_ino) {
        ++mapping->users;
        if (mapping->bytes == nullptr) map(*mapping, name);
        return mapping;
      }
    }
    // Allocated before anything is opened, so that a failure closes nothing.
    auto* mapping = new (std::nothrow) SharedMapping(named.st_dev, named.st_ino);
    if (mapping == nullptr || !reserve()) {
      delete mapping;
      return nullptr;
    }
    map(*mapping, name);
    mappings_.push_back(mapping);
    return mapping;
  }

  // After the connection's own descriptor of the file is closed.
  void detach(SharedMapping* mapping) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--mapping->users > 0) return;
    std::erase(mappings_, mapping);
    if (mapping->bytes != nullptr) ::munmap(mapping->bytes, kMapCeiling);
    delete mapping;  // and its descriptor with it: no connection is left to hold a lock
  }

 private:
  // Opens the file at `name` once, when it is still the file of the entry,
  // and maps it. A descriptor that names another file is closed at once (no
  // lock of ours is on that one); the entry's own is kept, mapped or not.
  static void map(SharedMapping& mapping, const char* name) {
    if (!mapping.descriptor.valid()) {
      base::UniqueFd fd(::open(name, O_RDONLY | O_CLOEXEC));
      struct stat opened {};
      if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
          opened.st_dev != mapping.device || opened.st_ino != mapping.inode) {
        return;
      }
      mapping.descriptor = std::move(fd);
    }
    void* bytes = ::mmap(nullptr, kMapCeiling, PROT_READ, MAP_SHARED, mapping.descriptor.get(), 0);
    if (bytes != MAP_FAILED) mapping.bytes = bytes;
  }

 private:
  bool reserve() {
    try {
      mappings_.reserve(mappings_.size() + 1);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::mutex mutex_;
  std::vector<SharedMapping*> mappings_;
};

Mappings& mappings() {
  // Never destroyed: a connection may close during the process's exit.
  static Mappings* const all = new Mappings;
  return *all;
}

// One open file of the layer: the system layer's file behind it; for a
// database file the shared mapping its pages are handed out from; for a
// WAL, the appends it gathers. Made in the room SQLite gives the open and
// destroyed at the close.
struct MappedFile {
  sqlite3_file base{};  // first: SQLite sees only this
  sqlite3_file* real = nullptr;
  // A database file's entry among the shared mappings; null for other
  // files (or when none could be allocated). Without a shared mapping (null,
  // or its bytes null) the system layer maps the file itself, as SQLite asks.
  SharedMapping* mapping = nullptr;
  // How much of the mapping this connection may hand out (PRAGMA
  // mmap_size, up to kMapCeiling): pages beyond are read by read calls.
  sqlite3_int64 limit = 0;
  // The file's size when this connection last looked: at its first page
  // and at the start of each read after another connection's commit. No
  // page at or past it is handed out; it is also lowered when this
  // connection cuts the file.
  sqlite3_int64 size = -1;
  // A WAL whose writes go through `appends` (wal_appends.h).
  bool gathers = false;
  WalAppends appends;
  // A database file and its connection's WAL, each the other's while both
  // are open: the locks of the WAL index are taken on the database file,
  // and before any of them the WAL's kept appends go to the file.
  MappedFile* wal = nullptr;
  MappedFile* database = nullptr;
  // The first region of the WAL index in shared memory, where its header
  // lies, as the system layer mapped it for this connection; null until
  // SQLite maps it and again once it unmaps it (it leaves WAL mode, or
  // closes).
  void volatile* wal_index = nullptr;
};
// SQLite's file pointer is taken for the whole object, and back.
static_assert(std::is_standard_layout_v<MappedFile>);

// Whether the file's pages are handed out from a shared mapping.
bool sharesMapping(const MappedFile& f) {
  return f.mapping != nullptr && f.mapping->bytes != nullptr;
}

sqlite3_vfs* realLayer(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }
MappedFile& mapped(sqlite3_file* file) { return *reinterpret_cast<MappedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return mapped(file).real; }
const sqlite3_io_methods& realMethods(sqlite3_file* file) { return *real(file)->pMethods; }

// Hands the appends a WAL keeps to the system layer, before anything else
// is done with the file; SQLITE_OK or the failed write's code.
int flushAppends(MappedFile& f) {
  return f.appends.holdsBytes() ? f.appends.flush(f.real) : SQLITE_OK;
}

// Ends the link between a database file and its WAL, from either side.
void endLink(MappedFile& f) {
  if (f.wal != nullptr) f.wal->database = nullptr;
  if (f.database != nullptr) f.database->wal = nullptr;
  f.wal = nullptr;
  f.database = nullptr;
}

// A WAL's kept appends are written before it closes; SQLite never keeps
// anything committed there (a commit's frames went with its page), so the
// close goes on whatever that write gave.
int fileClose(sqlite3_file* file) {
  MappedFile& f = mapped(file);
  (void)flushAppends(f);
  endLink(f);
  const int rc = realMethods(file).xClose(real(file));
  // Only now: the entry's descriptor may go with it.
  if (f.mapping != nullptr) mappings().detach(std::exchange(f.mapping, nullptr));
  f.~MappedFile();
  return rc;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const int flushed = flushAppends(mapped(file));
  if (flushed != SQLITE_OK) return flushed;
  return realMethods(file).xRead(real(file), buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  MappedFile& f = mapped(file);
  if (f.gathers) return f.appends.write(f.real, buffer, amount, offset);
  return realMethods(file).xWrite(real(file), buffer, amount, offset);
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  MappedFile& f = mapped(file);
  const int flushed = flushAppends(f);
  if (flushed != SQLITE_OK) return flushed;
  if (sharesMapping(f) && size < f.size) f.size = size;
  return realMethods(file).xTruncate(real(file), size);
}

// What a WAL kept goes to the file first, so the sync makes it durable; a
// failed write fails the sync, as SQLite's own write would have failed
// before it.
int fileSync(sqlite3_file* file, int flags) {
  const int flushed = flushAppends(mapped(file));
  if (flushed != SQLITE_OK) return flushed;
  return realMethods(file).xSync(real(file), flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  const int flushed = flushAppends(mapped(file));
  if (flushed != SQLITE_OK) return flushed;
  return realMethods(file).xFileSize(real(file), size);
}

int fileLock(sqlite3_file* file, int lock) {
  const int flushed = flushAppends(mapped(file));
  if (flushed != SQLITE_OK) return flushed;
  return realMethods(file).xLock(real(file), lock);
}

int fileUnlock(sqlite3_file* file, int lock) {
  (void)flushAppends(mapped(file));
  return realMethods(file).xUnlock(real(file), lock);
}

int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return realMethods(file).xCheckReservedLock(real(file), out);
}

int fileControl(sqlite3_file* file, int op, void* argument) {
  MappedFile& f = mapped(file);
  if (op == SQLITE_FCNTL_MMAP_SIZE && sharesMapping(f)) {
    // The limit is this layer's: the system layer maps nothing of a file
    // with a shared mapping (its own limit stays 0). As the system layer
    // does, the call gives back the limit it replaces.
    auto& value = *static_cast<sqlite3_int64*>(argument);
    const sqlite3_int64 previous = f.limit;
    if (value >= 0) f.limit = std::min<sqlite3_int64>(value, kMapCeiling);
    value = previous;
    return SQLITE_OK;
  }
  const int flushed = flushAppends(f);
  if (flushed != SQLITE_OK) return flushed;
  return realMethods(file).xFileControl(real(file), op, argument);
}

int fileSectorSize(sqlite3_file* file) { return realMethods(file).xSectorSize(real(file)); }

int fileDeviceCharacteristics(sqlite3_file* file) {
  return realMethods(file).xDeviceCharacteristics(real(file));
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  const int rc = realMethods(file).xShmMap(real(file), region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out != nullptr) mapped(file).wal_index = *out;
  return rc;
}

// Before a lock of the WAL index changes hands, the connection's WAL has
// written what it kept. Only frames SQLite has not committed can be kept
// here (those of a transaction that spilled pages and rolled back); once
// the write lock is let go another writer may write over them, and a late
// write of ours would then land on its frames. An unlock is always passed
// on; a lock is refused with the failed write's code.
int fileShmLock(sqlite3_file* file, int offset, int count, int flags) {
  MappedFile& f = mapped(file);
  if (f.wal != nullptr) {
    const int flushed = flushAppends(*f.wal);
    if (flushed != SQLITE_OK && (flags & SQLITE_SHM_UNLOCK) == 0) return flushed;
  }
  return realMethods(file).xShmLock(real(file), offset, count, flags);
}

void fileShmBarrier(sqlite3_file* file) { realMethods(file).xShmBarrier(real(file)); }

int fileShmUnmap(sqlite3_file* file, int delete_flag) {
  mapped(file).wal_index = nullptr;
  return realMethods(file).xShmUnmap(real(file), delete_flag);
}

// Reads the file's size into `f.size`; -1 when it cannot be had (nothing
// is handed out until it can).
void lookAtSize(sqlite3_file* file) {
  MappedFile& f = mapped(file);
  sqlite3_int64 size = -1;
  if (realMethods(file).xFileSize(real(file), &size) != SQLITE_OK) size = -1;
  f.size = size;
}

// A page where it lies in the shared mapping, when the whole of it is below
// both the limit and the size last seen; otherwise none, and SQLite reads
// it by a read call.
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  MappedFile& f = mapped(file);
  if (!sharesMapping(f)) return realMethods(file).xFetch(real(file), offset, amount, out);
  *out = nullptr;
  if (f.size < 0) lookAtSize(file);
  const sqlite3_int64 end = offset + amount;
  if (offset >= 0 && amount > 0 && end <= f.size && end <= f.limit) {
    *out = static_cast<char*>(f.mapping->bytes) + offset;
  }
  return SQLITE_OK;
}

// With a page: that page is no longer used (nothing to do: the mapping
// stays). Without one (offset 0, null page), SQLite says that the file may
// have changed since this connection last read, another having committed:
// its size is looked at again at the next page, so a page past an end that
// moved in is never handed out, and pages the file has grown into are.
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  MappedFile& f = mapped(file);
  if (!sharesMapping(f)) return realMethods(file).xUnfetch(real(file), offset, page);
  if (page == nullptr) f.size = -1;
  return SQLITE_OK;
}

constexpr sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

// The same for a file whose system layer has neither the WAL index's shared
// memory nor fetching (older than version 3): SQLite asks the version before
// it uses either, so it reads the file by read calls.
constexpr sqlite3_io_methods withoutFetch(sqlite3_io_methods methods) {
  methods.iVersion = 1;
  methods.xShmMap = nullptr;
  methods.xShmLock = nullptr;
  methods.xShmBarrier = nullptr;
  methods.xShmUnmap = nullptr;
  methods.xFetch = nullptr;
  methods.xUnfetch = nullptr;
  return methods;
}
constexpr sqlite3_io_methods kMethodsWithoutFetch = withoutFetch(kMethods);

// The shared mapping of the database file `real` has just opened, by
// `name`; null when none is to be had (the system layer then maps the file
// for this connection, as before). The system layer's descriptor is its
// own, so the file is opened again for the mapping and closed at once (the
// mapping keeps the file, not the descriptor; at this moment the
// connection's WAL is not open yet, so no more descriptors are open than it
// may hold). That the two opens found the same file is checked: the name
// still names the file this open found when the system layer checks it
// against its own, and again after.
// The entry of the file SQLite just opened as `name`, found by the file
// the name leads to now, once SQLite says that is the one it opened. No
// descriptor of the file is opened to find it (see SharedMapping).
SharedMapping* attachMapping(const char* name, sqlite3_file* real) {
  int moved = 1;
  struct stat named {};
  if (real->pMethods->xFileControl(real, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
      moved != 0 || ::stat(name, &named) != 0 || !S_ISREG(named.st_mode)) {
    return nullptr;
  }
  return mappings().attach(name, named);
}

bool isLayerFile(const sqlite3_file* file) {
  return file != nullptr &&
         (file->pMethods == &kMethods || file->pMethods == &kMethodsWithoutFetch);
}

// A WAL just opened by `name`: gathers its appends when its system layer
// promises power-safe overwrite (SQLite then neither pads commits nor
// syncs mid-frame), and is linked to its connection's database file when
// that is this layer's too.
void setUpWal(MappedFile& f, const char* name) {
  const int characteristics = f.real->pMethods->xDeviceCharacteristics(f.real);
  f.gathers = (characteristics & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
  sqlite3_file* database = sqlite3_database_file_object(name);
  if (!isLayerFile(database)) return;
  MappedFile& d = mapped(database);
  endLink(d);
  d.wal = &f;
  f.database = &d;
}

int layerOpen(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  MappedFile& f = *new (file) MappedFile;
  // The system layer's file lies right behind ours, in the room szOsFile
  // asked for.
  f.real = reinterpret_cast<sqlite3_file*>(&f + 1);
  f.real->pMethods = nullptr;
  const int rc = realLayer(layer)->xOpen(realLayer(layer), name, f.real, flags, out_flags);
  // SQLite closes a file whose open failed only when it has methods; the
  // system layer's are then its own to close.
  if (rc != SQLITE_OK) {
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    f.~MappedFile();
    file->pMethods = nullptr;
    return rc;
  }
  f.base.pMethods = f.real->pMethods->iVersion >= 3 ? &kMethods : &kMethodsWithoutFetch;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && f.real->pMethods->iVersion >= 3) {
    f.mapping = attachMapping(name, f.real);
  }
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0) setUpWal(f, name);
  return SQLITE_OK;
}

int layerDelete(sqlite3_vfs* layer, const char* name, int sync_dir) {
  return realLayer(layer)->xDelete(realLayer(layer), name, sync_dir);
}

int layerAccess(sqlite3_vfs* layer, const char* name, int flags, int* out) {
  return realLayer(layer)->xAccess(realLayer(layer), name, flags, out);
}

int layerFullPathname(sqlite3_vfs* layer, const char* name, int size, char* out) {
  return realLayer(layer)->xFullPathname(realLayer(layer), name, size, out);
}

void* layerDlOpen(sqlite3_vfs* layer, const char* name) {
  return realLayer(layer)->xDlOpen(realLayer(layer), name);
}

void layerDlError(sqlite3_vfs* layer, int size, char* out) {
  realLayer(layer)->xDlError(realLayer(layer), size, out);
}

void (*layerDlSym(sqlite3_vfs* layer, void* handle, const char* symbol))(void) {
  return realLayer(layer)->xDlSym(realLayer(layer), handle, symbol);
}

void layerDlClose(sqlite3_vfs* layer, void* handle) {
  realLayer(layer)->xDlClose(realLayer(layer), handle);
}

int layerRandomness(sqlite3_vfs* layer, int size, char* out) {
  return realLayer(layer)->xRandomness(realLayer(layer), size, out);
}

int layerSleep(sqlite3_vfs* layer, int microseconds) {
  return realLayer(layer)->xSleep(realLayer(layer), microseconds);
}

int layerCurrentTime(sqlite3_vfs* layer, double* out) {
  return realLayer(layer)->xCurrentTime(realLayer(layer), out);
}

int layerGetLastError(sqlite3_vfs* layer, int size, char* out) {
  return realLayer(layer)->xGetLastError(realLayer(layer), size, out);
}

int layerCurrentTimeInt64(sqlite3_vfs* layer, sqlite3_int64* out) {
  return realLayer(layer)->xCurrentTimeInt64(realLayer(layer), out);
}

// The layer over `base`, as `name`; null when there is none to wrap or it
// is older than the calls forwarded here.
sqlite3_vfs* registerLayer(sqlite3_vfs* base, const char* name) {
  if (base == nullptr || base->iVersion < 2 || base->xCurrentTimeInt64 == nullptr) return nullptr;
  auto* layer = new (std::nothrow) sqlite3_vfs{};
  if (layer == nullptr) return nullptr;
  layer->iVersion = 2;
  layer->szOsFile = static_cast<int>(sizeof(MappedFile)) + base->szOsFile;
  layer->mxPathname = base->mxPathname;
  layer->zName = name;
  layer->pAppData = base;
  layer->xOpen = layerOpen;
  layer->xDelete = layerDelete;
  layer->xAccess = layerAccess;
  layer->xFullPathname = layerFullPathname;
  layer->xDlOpen = layerDlOpen;
  layer->xDlError = layerDlError;
  layer->xDlSym = layerDlSym;
  layer->xDlClose = layerDlClose;
  layer->xRandomness = layerRandomness;
  layer->xSleep = layerSleep;
  layer->xCurrentTime = layerCurrentTime;
  layer->xGetLastError = layerGetLastError;
  layer->xCurrentTimeInt64 = layerCurrentTimeInt64;
  if (sqlite3_vfs_register(layer, 0) != SQLITE_OK) {
    delete layer;
    return nullptr;
  }
  return layer;
}

// The header's two copies lie at the start of the WAL index, one after the
// other; a writer writes the second, then the first.
constexpr std::size_t kHeaderWords = std::tuple_size_v<decltype(WalIndexHeader::words)>;
// The byte of the first copy that is 1 once SQLite has set the index up
// (isInit, after three 32-bit fields).
constexpr std::size_t kInitByte = 12;

// One copy of the header, each word loaded on its own: other processes
// write it, so no lock of this process orders the loads. Each load is an
// acquire, so none that follows (the other copy's) comes before it: the
// barrier SQLite puts between the two copies.
WalIndexHeader loadHeader(void volatile* index, std::size_t copy) {
  WalIndexHeader header;
  auto* words = static_cast<std::uint32_t*>(const_cast<void*>(index)) + copy * kHeaderWords;
  for (std::size_t i = 0; i < kHeaderWords; ++i) {
    header.words[i] = std::atomic_ref<std::uint32_t>(words[i]).load(std::memory_order_acquire);
  }
  return header;
}

}  // namespace

void volatile* walIndexRegion(sqlite3_file* file) {
  if (!isLayerFile(file)) return nullptr;
  return mapped(file).wal_index;
}

std::optional<WalIndexHeader> walIndexHeader(sqlite3_file* file) {
  return walIndexHeaderAt(walIndexRegion(file));
}

std::optional<WalIndexHeader> walIndexHeaderAt(void volatile* index) {
  if (index == nullptr) return std::nullopt;
  // Read as SQLite reads it: the first copy, then the second; they differ
  // while a writer is between the two (it writes the second first).
  const WalIndexHeader first = loadHeader(index, 0);
  const WalIndexHeader second = loadHeader(index, 1);
  if (first != second) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(first.words.data());
  if (bytes[kInitByte] == 0) return std::nullopt;  // not set up yet, or being recovered
  return first;
}

std::optional<std::uint32_t> walBackfill(sqlite3_file* file) {
  if (!isLayerFile(file)) return std::nullopt;
  void volatile* index = mapped(file).wal_index;
  if (index == nullptr) return std::nullopt;
  auto* words = static_cast<std::uint32_t*>(const_cast<void*>(index));
  return std::atomic_ref<std::uint32_t>(words[2 * kHeaderWords]).load(std::memory_order_acquire);
}

const char* mappedReadsVfs() {
  // Built once and never destroyed: SQLite refers to it for the life of the
  // process.
  static const char* const name =
      registerLayer(sqlite3_vfs_find(nullptr), kLayerName) != nullptr ? kLayerName : nullptr;
  return name;
}

void UnregisterLayer::operator()(sqlite3_vfs* layer) const noexcept {
  (void)sqlite3_vfs_unregister(layer);
  delete layer;
}

OwnedLayer registerMappedReadsOver(sqlite3_vfs* below, const char* name) {
  return OwnedLayer(registerLayer(below, name));
}

}  // namespace notesd::notes
