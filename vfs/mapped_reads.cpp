#include "vfs/mapped_reads.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "vfs/shared_mapping.h"
#include "vfs/wal_appends.h"

namespace notesd::vfs {
namespace {

constexpr const char* kLayerName = "notesd-mapped";

SharedMappings& mappings() {
  // Never destroyed: a connection may close during the process's exit.
  static SharedMappings* const all = new SharedMappings(kMapCeiling);
  return *all;
}

// One open file of the layer: the system layer's file behind it; for a
// database file the shared mapping its pages are handed out from; for a
// WAL, the appends it gathers. Made in the room SQLite gives the open (see
// `room` below) and destroyed at the close.
struct MappedFile {
  sqlite3_file* real = nullptr;
  // A database file's entry among the shared mappings; null for other
  // files (or when none could be allocated). Without a shared mapping (null,
  // or its bytes null) the system layer maps the file itself, as SQLite asks.
  SharedMappings::Attached mapping;
  // The mapping's bytes as they were at the open, kept for the file's life:
  // a file opened without them is served by the system layer throughout
  // (its fetched pages go back to it), even once another open maps the
  // file.
  const char* shared_bytes = nullptr;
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

// The room SQLite gives each open file (szOsFile bytes, aligned as its
// allocator aligns, to 8): the sqlite3_file SQLite sees, this layer's
// MappedFile, then the system layer's file.
namespace room {
constexpr std::size_t roundUp(std::size_t size, std::size_t to) {
  return (size + to - 1) / to * to;
}
constexpr std::size_t kMappedFileAt = roundUp(sizeof(sqlite3_file), alignof(MappedFile));
constexpr std::size_t kRealFileAt = roundUp(kMappedFileAt + sizeof(MappedFile), 8);
static_assert(alignof(MappedFile) <= 8 && alignof(sqlite3_file) <= 8);

void* mappedFileIn(sqlite3_file* file) { return reinterpret_cast<char*>(file) + kMappedFileAt; }
sqlite3_file* realFileIn(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealFileAt);
}
}  // namespace room

// Whether the file's pages are handed out from a shared mapping.
bool sharesMapping(const MappedFile& f) { return f.shared_bytes != nullptr; }

sqlite3_vfs* realLayer(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }
MappedFile& mapped(sqlite3_file* file) {
  return *std::launder(static_cast<MappedFile*>(room::mappedFileIn(file)));
}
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
  f.mapping.reset();
  std::destroy_at(&f);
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
    *out = const_cast<char*>(f.shared_bytes) + offset;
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

// The entry of the file SQLite just opened as `name`, found by the file
// the name leads to now (stat), once SQLite says that is the one it opened;
// null when none is to be had (the system layer then maps the file for this
// connection, as before). The system layer's descriptor is its own: the
// first connection on the file has the entry open the file once more, for
// the mapping, and that descriptor stays until the last connection closes
// (shared_mapping.h); every later connection opens none. So the process
// holds one descriptor more for the file, however many connections it has.
SharedMappings::Attached attachMapping(const char* name, sqlite3_file* real) {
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
  // SQLite's room for the file is raw memory, SQLite's to free: the MappedFile
  // is made in it here and destroyed in place at the close (or below, when
  // the open fails), nothing allocated for it.
  file->pMethods = nullptr;
  MappedFile& f = *std::construct_at(static_cast<MappedFile*>(room::mappedFileIn(file)));
  f.real = room::realFileIn(file);
  f.real->pMethods = nullptr;
  const int rc = realLayer(layer)->xOpen(realLayer(layer), name, f.real, flags, out_flags);
  // SQLite closes a file whose open failed only when it has methods; the
  // system layer's are then its own to close.
  if (rc != SQLITE_OK) {
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    std::destroy_at(&f);
    return rc;
  }
  file->pMethods = f.real->pMethods->iVersion >= 3 ? &kMethods : &kMethodsWithoutFetch;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && f.real->pMethods->iVersion >= 3) {
    f.mapping = attachMapping(name, f.real);
    if (f.mapping != nullptr) f.shared_bytes = mappings().bytesOf(*f.mapping);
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
OwnedLayer registerLayer(sqlite3_vfs* base, const char* name) {
  if (base == nullptr || base->iVersion < 2 || base->xCurrentTimeInt64 == nullptr) return nullptr;
  std::unique_ptr<sqlite3_vfs> layer(new (std::nothrow) sqlite3_vfs{});
  if (layer == nullptr) return nullptr;
  layer->iVersion = 2;
  layer->szOsFile = static_cast<int>(room::kRealFileAt) + base->szOsFile;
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
  if (sqlite3_vfs_register(layer.get(), 0) != SQLITE_OK) return nullptr;
  return OwnedLayer(layer.release());
}

}  // namespace

void volatile* walIndexRegion(sqlite3_file* file) {
  if (!isLayerFile(file)) return nullptr;
  return mapped(file).wal_index;
}

const char* mappedReadsVfsName() {
  // Registered once and never unregistered: SQLite refers to it for the
  // life of the process, so its owner lets it go on purpose.
  static const char* const name =
      registerLayer(sqlite3_vfs_find(nullptr), kLayerName).release() != nullptr ? kLayerName
                                                                                : nullptr;
  return name;
}

void UnregisterLayer::operator()(sqlite3_vfs* layer) const noexcept {
  (void)sqlite3_vfs_unregister(layer);
  delete layer;  // made by registerLayer
}

OwnedLayer registerMappedReadsOver(sqlite3_vfs* below, const char* name) {
  return registerLayer(below, name);
}

}  // namespace notesd::vfs
