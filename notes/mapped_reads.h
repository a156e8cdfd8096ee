// Mapped reads: a SQLite file layer (VFS) over the system's own, through
// which the store's connections read the database file's pages where they
// lie in a memory mapping (PRAGMA mmap_size) instead of copying each through
// a read call into the connection's page cache.
//
// It passes every call on unchanged but one. At the start of a read, when
// another connection has committed since this one last read, SQLite asks
// the system's layer to drop this connection's whole mapping of the file
// (the next page it needs maps the file again). Under writes that happened
// at nearly every listing of every connection: the pages each listing
// touched faulted in anew, and every unmapping stopped the process's other
// threads while the system flushed their address translations. Here the
// mapping goes only when the file's size has changed since it was made (a
// checkpoint grew it, or it was cut): the system's layer maps the file
// shared, so the bytes in the mapping are always the file's own, and only
// its end can move. A grown file is mapped whole again; a page past a
// shrunk end is never handed out.
//
// A mapped page that cannot be read (the file cut short by another process,
// an I/O error of the disk) ends the process by SIGBUS, where a read call
// would give SQLite an error; no signal handler is installed.
//
// Thread-safety: registered once per process (thread-safe); each open file
// is used by one connection, one thread at a time, as SQLite does.
#pragma once

#include <cstdint>

namespace notesd::notes {

// The most of the file each connection maps (PRAGMA mmap_size); pages past
// it are read by read calls. Address space, not memory: what is resident is
// the page cache's, shared by every mapping and every process.
inline constexpr std::int64_t kMapCeiling = std::int64_t{1} << 30;  // 1 GiB

// The name of the layer to open store connections with (sqlite3_open_v2's
// last argument), registered at the first call; null when it could not be
// (no default layer to wrap, or one older than version 2), and the system's
// layer then serves.
const char* mappedReadsVfs();

}  // namespace notesd::notes
