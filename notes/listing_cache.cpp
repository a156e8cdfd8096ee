#include "notes/listing_cache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notes/file_layer.h"

namespace notesd::notes {
namespace {

// What an entry costs besides its texts: the list and map nodes, the
// listing and its shared pointer's control block.
constexpr std::size_t kEntryOverhead = 192;

// Whether `after` is the header of exactly one commit made on `before`:
// the count of changes one more (a restart of the WAL in the same
// transaction changes the salts, not the count) and the last frame the
// commit's own.
bool followsByOneCommit(const WalIndexHeader& before, const WalIndexHeader& after,
                        std::uint32_t last_frame) {
  return after.words[kHeaderChangeWord] == before.words[kHeaderChangeWord] + 1 &&
         after.words[kHeaderLastFrameWord] == last_frame;
}

}  // namespace

ListingFill::ListingFill(std::size_t bound) : bound_(bound) {}

void ListingFill::markEnd() {
  if (!open_) return;
  if (!room(0)) return;
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

bool ListingFill::room(std::size_t bytes) {
  if (!open_) return false;
  if (bytes <= bound_ && text_.size() <= bound_ - bytes) return true;
  open_ = false;
  std::string().swap(text_);
  std::vector<std::uint32_t>().swap(ends_);
  return false;
}

ListingShard::ListingShard(std::size_t bytes) : bytes_(bytes) {}

bool ListingShard::currentLocked(Dropped& dropped) {
  if (watch_region_ == nullptr || !baseline_) return false;
  const std::optional<WalIndexHeader> now = walIndexHeaderAt(watch_region_);
  // None: a writer between the header's two copies, or a recovery.
  if (!now) return false;
  if (*now == *baseline_) return true;
  // While the store's own write is under way the header moves with it;
  // its end tells what changed.
  if (!writing_) clearLocked(dropped);
  return false;
}

std::optional<ListingHit> ListingShard::find(std::string_view user, std::int64_t limit) {
  Dropped dropped;
  base::MutexLock lock(mutex_);
  if (!currentLocked(dropped)) {
    ++counts_.misses;
    return std::nullopt;
  }
  const auto found = index_.find(user);
  if (found == index_.end()) {
    ++counts_.misses;
    return std::nullopt;
  }
  const Lru::iterator entry = found->second;
  const Listing& listing = *entry->listing;
  const std::size_t rows = listing.ends.size() - 1;
  std::size_t shown = rows;
  // SQLite's LIMIT: a negative one lists every row.
  if (limit >= 0 && static_cast<std::uint64_t>(limit) < rows)
    shown = static_cast<std::size_t>(limit);
  const bool whole = listing.complete || (limit >= 0 && static_cast<std::uint64_t>(limit) <= rows);
  if (!whole) {
    ++counts_.misses;
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, entry);
  ++counts_.hits;
  last_hit_ = std::chrono::steady_clock::now();
  return Hit(entry->listing, listing.ends[shown]);
}

void ListingShard::fill(std::string_view user, std::int64_t limit, ListingFill fill,
                        const std::optional<WalIndexHeader>& snapshot, const void* owner,
                        void volatile* region) {
  // A limit of 0 shows nothing of the user.
  if (!fill.open_ || fill.ends_.empty() || limit == 0 || !snapshot || region == nullptr) return;
  const std::size_t rows = fill.rows();
  auto listing = std::make_shared<Listing>();
  listing->complete = limit < 0 || static_cast<std::uint64_t>(limit) > rows;
  fill.text_.shrink_to_fit();
  listing->text = std::move(fill.text_);
  listing->ends = std::move(fill.ends_);
  const std::size_t cost = kEntryOverhead + user.size() + listing->text.capacity() +
                           listing->ends.capacity() * sizeof(std::uint32_t);
  if (cost > bytes_) return;

  base::MutexLock lock(mutex_);
  if (watch_owner_ == nullptr) {
    watch_owner_ = owner;
    watch_region_ = region;
  }
  if (!baseline_) {
    // Only an empty cache has none: it takes the fill's state.
    baseline_ = *snapshot;
  } else if (*baseline_ != *snapshot) {
    return;
  }
  const auto found = index_.find(user);
  if (found != index_.end()) {
    const Listing& kept = *found->second->listing;
    // What is kept already shows as much.
    if (kept.complete || (!listing->complete && kept.ends.size() >= listing->ends.size())) return;
    eraseLocked(user);
  }
  lru_.push_front(Entry{std::string(user), std::move(listing), cost});
  index_.emplace(lru_.front().user, lru_.begin());
  used_ += cost;
  ++counts_.fills;
  while (used_ > bytes_) eraseLocked(lru_.back().user);
}

void ListingShard::writeBegins() {
  base::MutexLock lock(mutex_);
  writing_ = true;
}

void ListingShard::writeEnds(const std::optional<WalIndexHeader>& before,
                             const std::optional<WalIndexHeader>& after, bool committed,
                             std::uint32_t last_frame, std::span<const std::string_view> users) {
  Dropped dropped;
  base::MutexLock lock(mutex_);
  writing_ = false;
  if (!baseline_) {
    // Empty: whatever the header now, the next fill in its state is exact.
    if (after) baseline_ = *after;
    return;
  }
  // A commit that changed no page (a delete of nothing) writes no frame
  // and leaves the header as it was.
  const bool follows =
      before && after && *baseline_ == *before &&
      (*after == *before || (committed && followsByOneCommit(*before, *after, last_frame)));
  if (!follows || (committed && !per_user_exact_)) {
    clearLocked(dropped);
    if (follows) baseline_ = *after;
    return;
  }
  if (committed) {
    for (std::string_view user : users) eraseLocked(user);
  }
  baseline_ = *after;
}

void ListingShard::setPerUserExact(bool exact) {
  base::MutexLock lock(mutex_);
  per_user_exact_ = exact;
}

void ListingShard::forget(const void* owner) {
  Dropped dropped;
  base::MutexLock lock(mutex_);
  if (owner != watch_owner_) return;
  watch_owner_ = nullptr;
  watch_region_ = nullptr;
  clearLocked(dropped);
}

bool ListingShard::keepsOpen(const void* owner, std::chrono::milliseconds idle) {
  base::MutexLock lock(mutex_);
  return owner == watch_owner_ && !lru_.empty() &&
         std::chrono::steady_clock::now() - last_hit_ < idle;
}

void ListingShard::clear() {
  Dropped dropped;
  base::MutexLock lock(mutex_);
  clearLocked(dropped);
}

void ListingShard::clearLocked(Dropped& dropped) {
  if (!lru_.empty() || baseline_) ++counts_.clears;
  // Freed by the caller once the lock is let go: a full cache is many
  // thousands of entries, and listings wait for the lock.
  dropped.index.swap(index_);
  dropped.lru.swap(lru_);
  used_ = 0;
  baseline_.reset();
}

void ListingShard::eraseLocked(std::string_view user) {
  const auto found = index_.find(user);
  if (found == index_.end()) return;
  const Lru::iterator entry = found->second;
  used_ -= entry->cost;
  index_.erase(found);
  lru_.erase(entry);
}

ListingCounts ListingShard::counts() const {
  base::MutexLock lock(mutex_);
  Counts counts = counts_;
  counts.entries = lru_.size();
  counts.bytes = used_;
  return counts;
}

ListingCache::ListingCache(std::size_t bytes, std::size_t entry_bytes, std::size_t shards)
    : entry_bytes_(entry_bytes) {
  const std::size_t fit = bytes / (std::max<std::size_t>(entry_bytes, 1) * kShardEntries);
  const std::size_t count = std::clamp<std::size_t>(fit, 1, std::max<std::size_t>(shards, 1));
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    shards_.push_back(std::make_unique<ListingShard>(bytes / count));
  }
}

std::size_t ListingCache::indexOf(std::string_view user) const {
  return std::hash<std::string_view>{}(user) % shards_.size();
}

ListingShard& ListingCache::shardOf(std::string_view user) { return *shards_[indexOf(user)]; }

void ListingCache::writeBegins() {
  for (const auto& shard : shards_) shard->writeBegins();
}

void ListingCache::writeEnds(const std::optional<WalIndexHeader>& before,
                             const std::optional<WalIndexHeader>& after, bool committed,
                             std::uint32_t last_frame, std::span<const std::string_view> users) {
  // Each shard is told only its own users: the committer runs this for
  // every batch, and looking every user up in every shard is sixteen times
  // the work.
  std::vector<std::pair<std::size_t, std::string_view>> keyed;
  keyed.reserve(users.size());
  for (std::string_view user : users) keyed.emplace_back(indexOf(user), user);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> own;
  own.reserve(keyed.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    own.clear();
    for (; next < keyed.size() && keyed[next].first == i; ++next) own.push_back(keyed[next].second);
    shards_[i]->writeEnds(before, after, committed, last_frame, own);
  }
}

void ListingCache::setPerUserExact(bool exact) {
  for (const auto& shard : shards_) shard->setPerUserExact(exact);
}

void ListingCache::forget(const void* owner) {
  for (const auto& shard : shards_) shard->forget(owner);
}

bool ListingCache::keepsOpen(const void* owner, std::chrono::milliseconds idle) {
  bool keeps = false;
  for (const auto& shard : shards_) keeps = shard->keepsOpen(owner, idle) || keeps;
  return keeps;
}

void ListingCache::clear() {
  for (const auto& shard : shards_) shard->clear();
}

ListingCounts ListingCache::counts() const {
  ListingCounts total;
  for (const auto& shard : shards_) {
    const ListingCounts counts = shard->counts();
    total.hits += counts.hits;
    total.misses += counts.misses;
    total.fills += counts.fills;
    total.clears += counts.clears;
    total.entries += counts.entries;
    total.bytes += counts.bytes;
  }
  return total;
}

}  // namespace notesd::notes
