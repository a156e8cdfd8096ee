#include "vfs/wal_index.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "vfs/mapped_reads.h"

namespace notesd::vfs {
namespace {

// The header's two copies lie at the start of the WAL index, one after the
// other; a writer writes the second, then the first.
constexpr std::size_t kHeaderWords = std::tuple_size_v<decltype(WalIndexHeader::words)>;
// The byte of the first copy that is 1 once SQLite has set the index up
// (isInit, after three 32-bit fields).
constexpr std::size_t kInitByte = 12;

std::uint32_t* indexWords(void volatile* index) {
  return static_cast<std::uint32_t*>(const_cast<void*>(index));
}

// One copy of the header, each word loaded on its own: other processes
// write it, so no lock of this process orders the loads. Each load is an
// acquire, so none that follows (the other copy's) comes before it: the
// barrier SQLite puts between the two copies.
WalIndexHeader loadHeader(void volatile* index, std::size_t copy) {
  WalIndexHeader header;
  std::uint32_t* words = indexWords(index) + copy * kHeaderWords;
  for (std::size_t i = 0; i < kHeaderWords; ++i) {
    header.words[i] = std::atomic_ref<std::uint32_t>(words[i]).load(std::memory_order_acquire);
  }
  return header;
}

}  // namespace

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

std::optional<WalIndexHeader> walIndexHeader(sqlite3_file* file) {
  return walIndexHeaderAt(walIndexRegion(file));
}

std::optional<std::uint32_t> walBackfill(sqlite3_file* file) {
  void volatile* index = walIndexRegion(file);
  if (index == nullptr) return std::nullopt;
  std::uint32_t& backfill = indexWords(index)[2 * kHeaderWords];
  return std::atomic_ref<std::uint32_t>(backfill).load(std::memory_order_acquire);
}

}  // namespace notesd::vfs
