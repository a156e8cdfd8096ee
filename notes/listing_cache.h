// ListingCache: the store's listings kept in memory, each user's as the text
// its caller made of the rows (the /get endpoint: its JSON), so that a
// listing is served without SQLite while nothing it shows can have changed.
//
// Exactness is the whole point. An entry is kept for one state of the file,
// the cache's baseline: the WAL index header as SQLite keeps it in shared
// memory, which every commit of every connection of every process changes.
// - A listing is served only while the header in shared memory is still the
//   baseline. A header that differs while no write of the store is under
//   way is a change by another process (an sqlite3 shell, a restore): the
//   whole cache is emptied at once.
// - The committer brackets each write transaction (writeBegins, writeEnds):
//   once it has committed, the entries of every user it wrote go, and the
//   baseline moves to the header of its commit, which it tells from what the
//   header must look like after exactly its own commit (one more change,
//   two after a restart of the WAL, its last frame). Anything else, and the
//   cache is emptied. Meanwhile a listing whose header is not the baseline
//   is read from SQLite, and nothing is emptied.
// - An entry is filled by a listing that succeeded, read in a snapshot
//   whose header is the baseline (or any, into an empty cache, which then
//   takes it), and no larger than the entry bound. A listing read without
//   a header (before its connection had the WAL open; a rollback journal,
//   where no header exists) fills nothing: with no WAL index the cache is
//   never used.
// - The header is read where the connection that filled the cache last,
//   its watch, has the WAL index mapped; that connection tells the cache
//   before it closes, and the cache is emptied then.
// Anything in doubt is a miss.
//
// Bounded: at most `bytes` (kBytes) of entries, counted with their
// bookkeeping; the least recently used go first. A listing of more than
// kEntryBytes is never kept.
//
// Sharded by user: each shard keeps its own entries, bound and baseline
// under the rules above, so a shard is exact on its own, and the calls of
// the committer and of a closing watch go to every shard.
//
// Thread-safety: every call may come from any thread; each shard's lock
// guards it, held for a lookup or an update, never while a reply is
// written (a hit keeps its entry alive by a shared pointer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "notes/file_layer.h"
#include "notes/listing_text.h"

namespace notesd::notes {

// One shard of the cache: the users whose names hash to it, with the
// whole cache's rules, under one lock.
class ListingShard {
 public:
  using Listing = CachedListing;
  using Hit = ListingHit;
  using Counts = ListingCounts;

  explicit ListingShard(std::size_t bytes);
  ListingShard(const ListingShard&) = delete;
  ListingShard& operator=(const ListingShard&) = delete;

  // The user's listing of at most `limit` rows (negative: all of them), as
  // SQLite would give it now; none when it is not kept, or not whole for
  // that limit, or the file may have changed since.
  std::optional<Hit> find(std::string_view user, std::int64_t limit) EXCLUDES(mutex_);

  // After a listing of `user` with `limit` that succeeded, read in the
  // snapshot of `snapshot` (none: unknown) on a connection whose WAL index
  // lies at `region` (walIndexRegion; stays mapped until `owner` calls
  // forget): keeps what `fill` holds when it is whole and the cache may take
  // it.
  void fill(std::string_view user, std::int64_t limit, ListingFill fill,
            const std::optional<WalIndexHeader>& snapshot, const void* owner, void volatile* region)
      EXCLUDES(mutex_);

  // The committer, around each write transaction: `before` is the header
  // read once the transaction holds the write lock; `after`, the header
  // read once it has ended, `committed` whether it committed, `last_frame`
  // the WAL's last frame after the commit (SQLite's WAL hook), `users` the
  // users its writes named. Call writeEnds after every writeBegins, before
  // any of the writes' outcomes is told.
  void writeBegins() EXCLUDES(mutex_);
  void writeEnds(const std::optional<WalIndexHeader>& before,
                 const std::optional<WalIndexHeader>& after, bool committed,
                 std::uint32_t last_frame, std::span<const std::string_view> users)
      EXCLUDES(mutex_);
  // The per-user drops of writeEnds assume that a write names exactly the
  // rows of its user's listing; when it may not (a trigger on the table,
  // another collation or affinity of `user`), every commit empties the
  // cache.
  void setPerUserExact(bool exact) EXCLUDES(mutex_);

  // `owner` (a connection) is closing: if it is the watch, the cache is
  // emptied and forgets it.
  void forget(const void* owner) EXCLUDES(mutex_);
  // Whether `owner` should stay open although idle: it is the watch and a
  // listing was served from the cache within `idle`.
  bool keepsOpen(const void* owner, std::chrono::milliseconds idle) EXCLUDES(mutex_);
  // Empties the cache.
  void clear() EXCLUDES(mutex_);

  Counts counts() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string user;
    std::shared_ptr<const Listing> listing;
    std::size_t cost;
  };
  using Lru = std::list<Entry>;

  // What an emptied cache held, let go once the lock is.
  struct Dropped {
    Lru lru;
    std::unordered_map<std::string_view, Lru::iterator> index;
  };
  void clearLocked(Dropped& dropped) REQUIRES(mutex_);
  void eraseLocked(std::string_view user) REQUIRES(mutex_);
  // Whether the header now in shared memory is the baseline; empties the
  // cache when it is another while no write of the store is under way.
  bool currentLocked(Dropped& dropped) REQUIRES(mutex_);

  const std::size_t bytes_;

  mutable base::Mutex mutex_;
  // Most recently used first.
  Lru lru_ GUARDED_BY(mutex_);
  // Keyed by views of the entries' own user texts.
  std::unordered_map<std::string_view, Lru::iterator> index_ GUARDED_BY(mutex_);
  std::size_t used_ GUARDED_BY(mutex_) = 0;
  // The state the entries are exact for; none while the cache is empty and
  // has taken no fill since.
  std::optional<WalIndexHeader> baseline_ GUARDED_BY(mutex_);
  // Where the header is read, and the connection that keeps it mapped.
  const void* watch_owner_ GUARDED_BY(mutex_) = nullptr;
  void volatile* watch_region_ GUARDED_BY(mutex_) = nullptr;
  bool writing_ GUARDED_BY(mutex_) = false;
  bool per_user_exact_ GUARDED_BY(mutex_) = true;
  std::chrono::steady_clock::time_point last_hit_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

class ListingCache {
 public:
  // The most the entries may take, bookkeeping included.
  static constexpr std::size_t kBytes = std::size_t{64} << 20;
  // The largest listing kept: a usual page of notes is a few KiB, and a
  // listing much larger costs more to send than to read.
  static constexpr std::size_t kEntryBytes = std::size_t{64} << 10;
  // The users are spread over this many shards, each with its own lock,
  // so that listings served at once seldom wait for each other; fewer when
  // a shard would not hold kShardEntries of the largest entries.
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardEntries = 4;

  using Listing = CachedListing;
  using Hit = ListingHit;
  using Counts = ListingCounts;

  explicit ListingCache(std::size_t bytes = kBytes, std::size_t entry_bytes = kEntryBytes,
                        std::size_t shards = kShards);
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // A fill bounded as this cache keeps entries.
  ListingFill startFill() const { return ListingFill(entry_bytes_); }

  // The calls of ListingShard (below, where they are told), each on the
  // shard of its user, or on every shard.
  std::optional<Hit> find(std::string_view user, std::int64_t limit) {
    return shardOf(user).find(user, limit);
  }
  void fill(std::string_view user, std::int64_t limit, ListingFill fill,
            const std::optional<WalIndexHeader>& snapshot, const void* owner,
            void volatile* region) {
    shardOf(user).fill(user, limit, std::move(fill), snapshot, owner, region);
  }
  void writeBegins();
  void writeEnds(const std::optional<WalIndexHeader>& before,
                 const std::optional<WalIndexHeader>& after, bool committed,
                 std::uint32_t last_frame, std::span<const std::string_view> users);
  void setPerUserExact(bool exact);
  void forget(const void* owner);
  bool keepsOpen(const void* owner, std::chrono::milliseconds idle);
  void clear();
  Counts counts() const;

 private:
  std::size_t indexOf(std::string_view user) const;
  ListingShard& shardOf(std::string_view user);

  const std::size_t entry_bytes_;
  std::vector<std::unique_ptr<ListingShard>> shards_;
};

}  // namespace notesd::notes
