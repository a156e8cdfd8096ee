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
// It also lets its connection look at the WAL index's header, as SQLite
// keeps it in shared memory for every connection of every process on the
// file: the header changes with each commit (its commit counter, last
// frame and checksums), so a connection can tell whether anything was
// committed since it last looked without beginning a read.
//
// Thread-safety: registered once per process (thread-safe); the shared
// mappings are found and let go under a lock, at open and close; each open
// file is used by one connection, one thread at a time, as SQLite does.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct sqlite3_vfs;

namespace notesd::notes {

// The most of the file that is mapped (PRAGMA mmap_size), whatever its
// size; pages past it are read by read calls. Address space, not memory:
// what is resident is the page cache's, shared with every process.
inline constexpr std::int64_t kMapCeiling = std::int64_t{1} << 30;  // 1 GiB

// The name of the layer to open store connections with (sqlite3_open_v2's
// last argument), registered at the first call; null when it could not be
// (no default layer to wrap, or one older than version 2), and the system's
// layer then serves.
const char* mappedReadsVfs();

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

// One copy of the WAL index header as SQLite lays it out (48 bytes): the
// commit counter, the last valid frame, the salts and the checksums. Two
// equal headers stand for the same committed content: every commit adds
// one to the counter and moves the last frame, and a restarted WAL has new
// salts.
struct WalIndexHeader {
  std::array<std::uint32_t, 12> words{};

  friend bool operator==(const WalIndexHeader&, const WalIndexHeader&) = default;
};
static_assert(sizeof(WalIndexHeader) == 48, "one copy of SQLite's WAL index header");

// The WAL index header of the database file `file` (the connection's main
// file, SQLITE_FCNTL_FILE_POINTER) as it stands now; none when the file is
// not open through this layer, its WAL index is not in shared memory (not
// in WAL mode, or the WAL not opened yet by this connection), or a writer is
// writing the header at this moment (its two copies differ).
std::optional<WalIndexHeader> walIndexHeader(sqlite3_file* file);

// How many frames of the WAL have been copied back into the database file
// (the checkpoint's count in the WAL index, right after the header's two
// copies), as it stands now; none as for walIndexHeader. Only a checkpoint
// raises it, and a WAL started again sets it to 0.
std::optional<std::uint32_t> walBackfill(sqlite3_file* file);

// The first region of the WAL index as `file`'s connection has it mapped,
// where the header lies; null as for walIndexHeader. It stays mapped while
// the connection is open (and the file in WAL mode), whichever thread uses
// the connection meanwhile.
void volatile* walIndexRegion(sqlite3_file* file);
// The header read from a region walIndexRegion gave (null: none), as
// walIndexHeader reads it. The region must still be mapped.
std::optional<WalIndexHeader> walIndexHeaderAt(void volatile* index);

// Where SQLite keeps two fields of the header (words of WalIndexHeader):
// the count of changes to it, one more at each commit and each restart of
// the WAL, and the WAL's last committed frame.
inline constexpr std::size_t kHeaderChangeWord = 2;
inline constexpr std::size_t kHeaderLastFrameWord = 4;
// The first of the two salts, one more at each restart of the WAL.
inline constexpr std::size_t kHeaderSaltWord = 8;

}  // namespace notesd::notes
