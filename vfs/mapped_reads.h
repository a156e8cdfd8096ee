// Mapped reads: a SQLite file layer (VFS) over the system's own, through
// which the store's connections read the database file's pages where they
// lie in a memory mapping (PRAGMA mmap_size) instead of copying each through
// a read call into the connection's page cache.
//
// It passes every call on unchanged but the mapping's, and the writes to a
// WAL, which it gathers (wal_appends.h) and hands on fewer and larger.
//
// The system's layer maps the file once for each connection, and at the
// start of a read, when another connection has committed since this one
// last read, SQLite has it drop that connection's whole mapping (the next
// page it needs maps the file again). Under writes that happened at nearly every listing: the pages
// each listing touched faulted in anew, and every unmapping stopped the
// process's other threads while the system flushed their address
// translations. Here every connection on a file shares one mapping of
// kMapCeiling bytes, made when the first opens it and unmapped when the
// last closes, never in between: a shared mapping shows the file's current
// bytes, so only the file's end matters. Each connection hands out pages
// below the file's size as it last looked (at its first page, and again at
// the start of a read after another's commit), and the pages the file grows
// into become readable in place. One mapping for all also means each page
// of the file is entered once in the process's page tables, not once per
// connection, which matters on a file larger than the CPU's caches.
//
// A mapped page that cannot be read (the file cut short by another process,
// an I/O error of the disk) ends the process by SIGBUS, where a read call
// would give SQLite an error; the handler of base/bus_error.h logs one line
// before the signal ends it.
//
// It also notes where SQLite mapped its connection's WAL index, whose
// header wal_index.h reads.
//
// Thread-safety: registered once per process (thread-safe); the shared
// mappings (shared_mapping.h) are found and let go under a lock, at open
// and close; each open file is used by one connection, one thread at a
// time, as SQLite does.
#pragma once

#include <cstdint>
#include <memory>

struct sqlite3_file;
struct sqlite3_vfs;

namespace notesd::vfs {

// The most of the file that is mapped (PRAGMA mmap_size), whatever its
// size; pages past it are read by read calls. Address space, not memory:
// what is resident is the page cache's, shared with every process.
inline constexpr std::int64_t kMapCeiling = std::int64_t{1} << 30;  // 1 GiB

// The name of the layer to open store connections with (sqlite3_open_v2's
// last argument), registered at the first call; null when it could not be
// (no default layer to wrap, or one older than version 2), and the system's
// layer then serves.
const char* mappedReadsVfsName();

// Unregisters and frees a layer made by registerMappedReadsOver; every
// connection opened with it must be closed first.
struct UnregisterLayer {
  void operator()(sqlite3_vfs* layer) const noexcept;
};
using OwnedLayer = std::unique_ptr<sqlite3_vfs, UnregisterLayer>;

// The same layer over `below` instead of the default, registered as `name`
// (kept, not copied: a literal), for tests that put a layer of their own
// beneath; it is there until the owner goes. Null when it cannot be
// (`below` null or older than version 2, or a failed registration).
OwnedLayer registerMappedReadsOver(sqlite3_vfs* below, const char* name);

// The first region of the WAL index as `file`'s connection has it mapped,
// where the header lies (wal_index.h reads it); null when the file is not
// open through this layer, or its WAL index is not in shared memory (not in
// WAL mode, or the WAL not opened yet by this connection). It stays mapped while
// the connection is open (and the file in WAL mode), whichever thread uses
// the connection meanwhile.
void volatile* walIndexRegion(sqlite3_file* file);

}  // namespace notesd::vfs
