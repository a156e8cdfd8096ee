// The listing cache's values as its callers see them (listing_cache.h): the
// fill a listing writes its text into, a listing served from the cache,
// and the cache's counts.
//
// Ownership: plain values; a ListingHit shares its listing with the cache.
// Thread-safety: none of their own; each belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace notesd::notes {

class ListingShard;

// A listing's text in the making, as the caller writes it while the rows
// come: a head, then each row's text, each marked at its end. Once it
// passes its bound it is given up (and its text dropped). One per listing.
class ListingFill {
 public:
  explicit ListingFill(std::size_t bound);

  // Whether the caller should go on writing it.
  bool open() const { return open_; }
  // The text so far; append the next piece, then mark its end.
  std::string& text() { return text_; }
  // Marks the end of the head (the first mark) or of the next row.
  void markEnd();
  // Whether at least `bytes` more may still be written; gives the fill up
  // when not (so that a huge row is never copied into it).
  bool room(std::size_t bytes);
  // Rows marked so far (the head not counted).
  std::size_t rows() const { return ends_.empty() ? 0 : ends_.size() - 1; }

 private:
  friend class ListingShard;

  std::size_t bound_;
  bool open_ = true;
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// One kept listing: its text and where each row's text ends.
struct CachedListing {
  std::string text;
  // ends[0]: the end of the head; ends[i]: the end of row i.
  std::vector<std::uint32_t> ends;
  // Whether it holds every row of the user (else its rows are the first
  // ones, and more may follow).
  bool complete = false;
};

// A listing served from the cache: the text of its head and first rows,
// valid while the hit lives.
class ListingHit {
 public:
  std::string_view text() const { return {listing_->text.data(), end_}; }

 private:
  friend class ListingShard;
  ListingHit(std::shared_ptr<const CachedListing> listing, std::size_t end)
      : listing_(std::move(listing)), end_(end) {}
  std::shared_ptr<const CachedListing> listing_;
  std::size_t end_;
};

// What the cache has served and holds.
struct ListingCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t fills = 0;
  std::uint64_t clears = 0;  // emptied whole
  std::size_t entries = 0;
  std::size_t bytes = 0;
};

}  // namespace notesd::notes
