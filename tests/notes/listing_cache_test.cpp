// The listing cache's rules, each against a WAL index header laid out as
// SQLite keeps it in shared memory (two equal copies, the init byte set),
// which the tests change as a commit would.
#include "notes/listing_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/file_layer.h"

namespace notesd::notes {
namespace {

// The first region of a WAL index: the header twice.
class FakeIndex {
 public:
  FakeIndex() {
    header_.words[kHeaderChangeWord] = 7;
    header_.words[kHeaderLastFrameWord] = 100;
    header_.words[3] = 1;  // the init byte, in native order
    store();
  }
  void volatile* region() { return words_.data(); }
  WalIndexHeader header() const { return header_; }
  // A commit: one more change, `frames` more frames.
  void commit(std::uint32_t frames = 3) {
    header_.words[kHeaderChangeWord] += 1;
    header_.words[kHeaderLastFrameWord] += frames;
    store();
  }
  // A restart of the WAL without a commit (another process's TRUNCATE).
  void restart() {
    header_.words[kHeaderSaltWord] += 1;
    header_.words[kHeaderLastFrameWord] = 0;
    store();
  }
  std::uint32_t lastFrame() const { return header_.words[kHeaderLastFrameWord]; }

 private:
  void store() {
    std::memcpy(words_.data(), header_.words.data(), sizeof header_.words);
    std::memcpy(words_.data() + 12, header_.words.data(), sizeof header_.words);
  }
  WalIndexHeader header_;
  std::array<std::uint32_t, 24> words_{};
};

const int kOwner = 0;

// A listing of `rows` rows, each `row_size` bytes, as a fill makes it.
ListingFill makeFill(const ListingCache& cache, std::size_t rows, std::size_t row_size = 8) {
  ListingFill fill = cache.startFill();
  fill.text().push_back('[');
  fill.markEnd();
  for (std::size_t i = 0; i < rows && fill.open(); ++i) {
    fill.text().append(row_size, static_cast<char>('a' + i % 26));
    fill.markEnd();
  }
  return fill;
}

void fill(ListingCache& cache, FakeIndex& index, std::string_view user, std::int64_t limit,
          std::size_t rows, std::optional<WalIndexHeader> snapshot = std::nullopt) {
  cache.fill(user, limit, makeFill(cache, rows), snapshot ? snapshot : index.header(), &kOwner,
             index.region());
}

bool kept(ListingCache& cache, std::string_view user, std::int64_t limit = -1) {
  return cache.find(user, limit).has_value();
}

TEST(ListingCache, ServesOnlyWhatTheKeptRowsShowForEachLimit) {
  FakeIndex index;
  struct Case {
    const char* name;
    std::int64_t fill_limit;  // the listing that filled: 5 rows at most
    std::int64_t limit;
    std::optional<std::size_t> shown;  // none: a miss
  };
  const Case cases[] = {
      {"all kept, all asked", -1, -1, 5},
      {"all kept, fewer asked", -1, 2, 2},
      {"all kept, none asked", -1, 0, 0},
      {"all kept, more asked", -1, 100, 5},
      {"all kept by a large limit", 10, -1, 5},
      {"a prefix kept, as many asked", 3, 3, 3},
      {"a prefix kept, fewer asked", 3, 1, 1},
      {"a prefix kept, more asked", 3, 4, std::nullopt},  // a fourth row may exist
      {"a prefix kept, all asked", 3, -1, std::nullopt},  // likewise
      {"exactly all as a prefix", 5, 6, std::nullopt},    // the limit was reached
      {"a listing of limit 0", 0, 0, std::nullopt},       // it showed nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingCache cache;
    const std::size_t rows = c.fill_limit < 0 ? 5 : std::min<std::size_t>(5, c.fill_limit);
    fill(cache, index, "ann", c.fill_limit, rows);
    const std::optional<ListingCache::Hit> hit = cache.find("ann", c.limit);
    ASSERT_EQ(hit.has_value(), c.shown.has_value());
    if (hit) {
      EXPECT_EQ(hit->text().size(), 1 + 8 * *c.shown);
    }
  }
}

TEST(ListingCache, ChangesEmptyItOrDropTheUsersWritten) {
  struct Case {
    const char* name;
    // What happens between the fills of ann and bob and the next listings.
    void (*change)(ListingCache& cache, FakeIndex& index);
    bool ann_kept;
    bool bob_kept;
  };
  const Case cases[] = {
      {"another process commits", [](ListingCache&, FakeIndex& index) { index.commit(); }, false,
       false},
      {"another process restarts the WAL", [](ListingCache&, FakeIndex& index) { index.restart(); },
       false, false},
      {"the store commits a write of ann",
       [](ListingCache& cache, FakeIndex& index) {
         const WalIndexHeader before = index.header();
         cache.writeBegins();
         index.commit();
         const std::string_view users[] = {"ann"};
         cache.writeEnds(before, index.header(), true, index.lastFrame(), users);
       },
       false, true},
      {"the store's commit, then another's before it looks",
       [](ListingCache& cache, FakeIndex& index) {
         const WalIndexHeader before = index.header();
         cache.writeBegins();
         index.commit();
         const std::uint32_t own_frame = index.lastFrame();
         index.commit();
         const std::string_view users[] = {"ann"};
         cache.writeEnds(before, index.header(), true, own_frame, users);
       },
       false, false},
      {"the store's commit, then another's restart of the WAL",
       [](ListingCache& cache, FakeIndex& index) {
         const WalIndexHeader before = index.header();
         cache.writeBegins();
         index.commit();
         const std::uint32_t own_frame = index.lastFrame();
         index.restart();
         const std::string_view users[] = {"ann"};
         cache.writeEnds(before, index.header(), true, own_frame, users);
       },
       false, false},
      {"the store's commit on a header it did not know",
       [](ListingCache& cache, FakeIndex& index) {
         index.commit();  // another process's, unseen by any listing
         const WalIndexHeader before = index.header();
         cache.writeBegins();
         index.commit();
         const std::string_view users[] = {"ann"};
         cache.writeEnds(before, index.header(), true, index.lastFrame(), users);
       },
       false, false},
      {"the store's commit when writes may change other users",
       [](ListingCache& cache, FakeIndex& index) {
         cache.setPerUserExact(false);
         const WalIndexHeader before = index.header();
         cache.writeBegins();
         index.commit();
         const std::string_view users[] = {"ann"};
         cache.writeEnds(before, index.header(), true, index.lastFrame(), users);
       },
       false, false},
      {"the store's transaction that committed nothing",
       [](ListingCache& cache, FakeIndex& index) {
         const WalIndexHeader before = index.header();
         cache.writeBegins();
         const std::string_view users[] = {"ann"};
         cache.writeEnds(before, index.header(), false, 0, users);
       },
       true, true},
      {"the watch's connection closes",
       [](ListingCache& cache, FakeIndex&) { cache.forget(&kOwner); }, false, false},
      {"another connection closes",
       [](ListingCache& cache, FakeIndex&) {
         const int other = 0;
         cache.forget(&other);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndex index;
    ListingCache cache;
    fill(cache, index, "ann", -1, 2);
    fill(cache, index, "bob", -1, 2);
    ASSERT_TRUE(kept(cache, "ann"));
    c.change(cache, index);
    EXPECT_EQ(kept(cache, "ann"), c.ann_kept);
    EXPECT_EQ(kept(cache, "bob"), c.bob_kept);
  }
}

// While the store's own transaction is under way the header it writes is
// no reason to empty the cache, nor to serve from it.
TEST(ListingCache, DuringTheStoresWriteAChangedHeaderIsAMissOnly) {
  FakeIndex index;
  ListingCache cache;
  fill(cache, index, "ann", -1, 2);
  fill(cache, index, "bob", -1, 2);
  const WalIndexHeader before = index.header();
  cache.writeBegins();
  EXPECT_TRUE(kept(cache, "bob"));  // nothing committed yet
  index.commit();
  EXPECT_FALSE(kept(cache, "bob"));
  // A listing read meanwhile in the old state may still be kept: the end of
  // the write drops what it wrote.
  fill(cache, index, "ann", -1, 3, before);
  const std::string_view users[] = {"ann"};
  cache.writeEnds(before, index.header(), true, index.lastFrame(), users);
  EXPECT_FALSE(kept(cache, "ann"));
  EXPECT_TRUE(kept(cache, "bob"));
  // A listing read in the state before the commit is not taken after it.
  fill(cache, index, "cid", -1, 1, before);
  EXPECT_FALSE(kept(cache, "cid"));
  fill(cache, index, "cid", -1, 1);
  EXPECT_TRUE(kept(cache, "cid"));
}

TEST(ListingCache, IsBoundedAndDropsTheLeastRecentlyUsed) {
  FakeIndex index;
  // Room for about three entries of 8 rows of 100 bytes.
  ListingCache cache(3 * 1200, 1000);
  auto fill_user = [&](std::string_view user) {
    cache.fill(user, -1, makeFill(cache, 8, 100), index.header(), &kOwner, index.region());
  };
  fill_user("a");
  fill_user("b");
  fill_user("c");
  EXPECT_TRUE(kept(cache, "a"));  // now the most recently used
  fill_user("d");
  EXPECT_TRUE(kept(cache, "a"));
  EXPECT_FALSE(kept(cache, "b"));
  EXPECT_TRUE(kept(cache, "c"));
  EXPECT_TRUE(kept(cache, "d"));
  EXPECT_LE(cache.counts().bytes, 3u * 1200);
  // Over the entry bound: given up as it is written, never kept.
  ListingFill large = makeFill(cache, 11, 100);
  EXPECT_FALSE(large.open());
  cache.fill("e", -1, std::move(large), index.header(), &kOwner, index.region());
  EXPECT_FALSE(kept(cache, "e"));
}

TEST(ListingCache, KeepsItsWatchOpenWhileItServes) {
  FakeIndex index;
  ListingCache cache;
  const int other = 0;
  EXPECT_FALSE(cache.keepsOpen(&kOwner, std::chrono::seconds(10)));  // nothing kept
  fill(cache, index, "ann", -1, 2);
  ASSERT_TRUE(kept(cache, "ann"));
  EXPECT_TRUE(cache.keepsOpen(&kOwner, std::chrono::seconds(10)));
  EXPECT_FALSE(cache.keepsOpen(&other, std::chrono::seconds(10)));
  EXPECT_FALSE(cache.keepsOpen(&kOwner, std::chrono::milliseconds(0)));  // no hit that recent
}

TEST(ListingCache, TakesNothingWithoutAKnownState) {
  FakeIndex index;
  ListingCache cache;
  // No snapshot header (a listing outside a held snapshot, a rollback
  // journal), no WAL index.
  cache.fill("ann", -1, makeFill(cache, 1), std::nullopt, &kOwner, index.region());
  cache.fill("bob", -1, makeFill(cache, 1), index.header(), &kOwner, nullptr);
  EXPECT_FALSE(kept(cache, "ann"));
  EXPECT_FALSE(kept(cache, "bob"));
}

}  // namespace
}  // namespace notesd::notes
