#include "notes/mapped_reads.h"

#include <sqlite3.h>

#include <new>

namespace notesd::notes {
namespace {

constexpr const char* kLayerName = "notesd-mapped";

// One open file of the layer: the system layer's file behind it, which
// makes, grows and drops the mapping itself.
struct MappedFile {
  sqlite3_file base;  // first: SQLite sees only this
  sqlite3_file* real;
  // The file's size when the system layer last mapped it (it maps the whole
  // file, up to the ceiling, at the first fetch after an unmapping); -1:
  // not mapped since, read at the next fetch.
  sqlite3_int64 mapped_size;
};

sqlite3_vfs* realLayer(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }
MappedFile& mapped(sqlite3_file* file) { return *reinterpret_cast<MappedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return mapped(file).real; }
const sqlite3_io_methods& realMethods(sqlite3_file* file) { return *real(file)->pMethods; }

int fileClose(sqlite3_file* file) { return realMethods(file).xClose(real(file)); }

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return realMethods(file).xRead(real(file), buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return realMethods(file).xWrite(real(file), buffer, amount, offset);
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return realMethods(file).xTruncate(real(file), size);
}

int fileSync(sqlite3_file* file, int flags) { return realMethods(file).xSync(real(file), flags); }

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realMethods(file).xFileSize(real(file), size);
}

int fileLock(sqlite3_file* file, int lock) { return realMethods(file).xLock(real(file), lock); }

int fileUnlock(sqlite3_file* file, int lock) {
  return realMethods(file).xUnlock(real(file), lock);
}

int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return realMethods(file).xCheckReservedLock(real(file), out);
}

int fileControl(sqlite3_file* file, int op, void* argument) {
  return realMethods(file).xFileControl(real(file), op, argument);
}

int fileSectorSize(sqlite3_file* file) { return realMethods(file).xSectorSize(real(file)); }

int fileDeviceCharacteristics(sqlite3_file* file) {
  return realMethods(file).xDeviceCharacteristics(real(file));
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realMethods(file).xShmMap(real(file), region, size, extend, out);
}

int fileShmLock(sqlite3_file* file, int offset, int count, int flags) {
  return realMethods(file).xShmLock(real(file), offset, count, flags);
}

void fileShmBarrier(sqlite3_file* file) { realMethods(file).xShmBarrier(real(file)); }

int fileShmUnmap(sqlite3_file* file, int delete_flag) {
  return realMethods(file).xShmUnmap(real(file), delete_flag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  MappedFile& f = mapped(file);
  if (f.mapped_size < 0) {
    sqlite3_int64 size = 0;
    if (realMethods(file).xFileSize(real(file), &size) == SQLITE_OK) f.mapped_size = size;
  }
  return realMethods(file).xFetch(real(file), offset, amount, out);
}

// A file grown by less than this since it was mapped keeps its mapping;
// the pages past the mapping's end are read by read calls until it has
// grown by this much. A checkpoint after every batch of writes grows the
// file by a few pages at a time, and a new mapping each time would cost
// what the kept one saves.
constexpr sqlite3_int64 kRemapGrowth = sqlite3_int64{8} << 20;  // 8 MiB

// With a page: that page is no longer used. Without one (offset 0, null
// page), SQLite says that the file may have changed since this connection
// last read, another having committed, and asks for the whole mapping to
// go. The bytes of a shared mapping are always the file's own, so only its
// end matters: a file cut short must be mapped anew (a page past its end
// must never be handed out), one grown by kRemapGrowth or more is worth
// mapping whole again, and otherwise the mapping stays (the system's layer
// hands out only pages within it).
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  MappedFile& f = mapped(file);
  if (page == nullptr) {
    sqlite3_int64 size = -1;
    if (f.mapped_size >= 0 && realMethods(file).xFileSize(real(file), &size) == SQLITE_OK &&
        size >= f.mapped_size && size - f.mapped_size < kRemapGrowth) {
      return SQLITE_OK;
    }
    f.mapped_size = -1;
  }
  return realMethods(file).xUnfetch(real(file), offset, page);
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

int layerOpen(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags,
              int* out_flags) {
  MappedFile& f = mapped(file);
  f.base.pMethods = nullptr;
  // The system layer's file lies right behind ours, in the room szOsFile
  // asked for.
  f.real = reinterpret_cast<sqlite3_file*>(&f + 1);
  f.mapped_size = -1;
  const int rc = realLayer(layer)->xOpen(realLayer(layer), name, f.real, flags, out_flags);
  // SQLite closes a file whose open failed only when it has methods; the
  // system layer's are then its own to close.
  if (rc != SQLITE_OK) {
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    return rc;
  }
  f.base.pMethods = f.real->pMethods->iVersion >= 3 ? &kMethods : &kMethodsWithoutFetch;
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

// The layer over the default one; null when there is none to wrap or it is
// older than the calls forwarded here.
const char* registerLayer() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 2 || base->xCurrentTimeInt64 == nullptr) return nullptr;
  // Built once and never destroyed: SQLite refers to it for the life of the
  // process.
  auto* layer = new (std::nothrow) sqlite3_vfs{};
  if (layer == nullptr) return nullptr;
  layer->iVersion = 2;
  layer->szOsFile = static_cast<int>(sizeof(MappedFile)) + base->szOsFile;
  layer->mxPathname = base->mxPathname;
  layer->zName = kLayerName;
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
  return kLayerName;
}

}  // namespace

const char* mappedReadsVfs() {
  static const char* const name = registerLayer();
  return name;
}

}  // namespace notesd::notes
