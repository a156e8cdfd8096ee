#include "notes/listing_cache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

ListingCache::ListingCache(std::size_t bytes, std::size_t entry_bytes)
    : bytes_(bytes), entry_bytes_(entry_bytes) {}

bool ListingCache::currentLocked(Dropped& dropped) {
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

std::optional<ListingCache::Hit> ListingCache::find(std::string_view user, std::int64_t limit) {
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

void ListingCache::fill(std::string_view user, std::int64_t limit, ListingFill fill,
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

void ListingCache::writeBegins() {
  base::MutexLock lock(mutex_);
  writing_ = true;
}

void ListingCache::writeEnds(const std::optional<WalIndexHeader>& before,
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

void ListingCache::setPerUserExact(bool exact) {
  base::MutexLock lock(mutex_);
  per_user_exact_ = exact;
}

void ListingCache::forget(const void* owner) {
  Dropped dropped;
  base::MutexLock lock(mutex_);
  if (owner != watch_owner_) return;
  watch_owner_ = nullptr;
  watch_region_ = nullptr;
  clearLocked(dropped);
}

bool ListingCache::keepsOpen(const void* owner, std::chrono::milliseconds idle) {
  base::MutexLock lock(mutex_);
  return owner == watch_owner_ && !lru_.empty() &&
         std::chrono::steady_clock::now() - last_hit_ < idle;
}

void ListingCache::clear() {
  Dropped dropped;
  base::MutexLock lock(mutex_);
  clearLocked(dropped);
}

void ListingCache::clearLocked(Dropped& dropped) {
  if (!lru_.empty() || baseline_) ++counts_.clears;
  // Freed by the caller once the lock is let go: a full cache is many
  // thousands of entries, and listings wait for the lock.
  dropped.index.swap(index_);
  dropped.lru.swap(lru_);
  used_ = 0;
  baseline_.reset();
}

void ListingCache::eraseLocked(std::string_view user) {
  const auto found = index_.find(user);
  if (found == index_.end()) return;
  const Lru::iterator entry = found->second;
  used_ -= entry->cost;
  index_.erase(found);
  lru_.erase(entry);
}

ListingCache::Counts ListingCache::counts() const {
  base::MutexLock lock(mutex_);
  Counts counts = counts_;
  counts.entries = lru_.size();
  counts.bytes = used_;
  return counts;
}

}  // namespace notesd::notes
