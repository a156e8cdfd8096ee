// The WAL index header: SQLite keeps it in shared memory for every
// connection of every process on the file, and it changes with each commit
// (its commit counter, last frame and checksums), so a connection can tell
// whether anything was committed since it last looked without beginning a
// read. Read here from the region the mapped-reads layer (mapped_reads.h)
// saw SQLite map for a connection.
//
// Ownership: plain values; the region is SQLite's. Thread-safety: any
// thread may read while the region is mapped; each word is loaded on its
// own (other processes write it), and a header being written reads as none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct sqlite3_file;

namespace notesd::vfs {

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

// Where SQLite keeps two fields of the header (words of WalIndexHeader):
// the count of changes to it, one more at each commit and each restart of
// the WAL, and the WAL's last committed frame.
inline constexpr std::size_t kHeaderChangeWord = 2;
inline constexpr std::size_t kHeaderLastFrameWord = 4;
// The first of the two salts, one more at each restart of the WAL.
inline constexpr std::size_t kHeaderSaltWord = 8;

// The header read from the first region of a WAL index (walIndexRegion in
// mapped_reads.h; null: none) as it stands now; none when it is not set up
// yet, or a writer is writing it at this moment (its two copies differ).
// The region must still be mapped.
std::optional<WalIndexHeader> walIndexHeaderAt(void volatile* index);

// The same for the database file `file` (the connection's main file,
// SQLITE_FCNTL_FILE_POINTER); none also when the file is not open through
// the mapped-reads layer, or its WAL index is not in shared memory (not in
// WAL mode, or the WAL not opened yet by this connection).
std::optional<WalIndexHeader> walIndexHeader(sqlite3_file* file);

// How many frames of the WAL have been copied back into the database file
// (the checkpoint's count in the WAL index, right after the header's two
// copies), as it stands now; none as for walIndexHeader but for a header
// being written. Only a checkpoint raises it, and a WAL started again sets
// it to 0.
std::optional<std::uint32_t> walBackfill(sqlite3_file* file);

}  // namespace notesd::vfs
