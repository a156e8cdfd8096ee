// DescriptorBudget: the process's descriptors under its limit (RLIMIT_NOFILE)
// as their users share them. Each user takes a share: one that holds
// descriptors says how many it holds now (the listener and the connections,
// the lingering sockets, the replies' files); one that must find descriptors
// free when it opens them says how many it may hold at most, open or not
// (the store's database connections). Clients are admitted only while a few
// spare descriptors stay free beyond all of that, and the spare ones are what
// the replies' files may take.
//
// Shares are taken before the first look and given back after the last (a
// server's, when it is destroyed): taking and giving back are not
// synchronized with the looks. The looks are thread-safe; roomForOne() has
// one caller at a time (the accept loop). Owned by whoever builds it: the
// service builds one for the process, a server without one builds its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>

namespace notesd::base {

// Descriptors kept free beyond every share under a limit of `limit`: for the
// temporary files SQLite or a reply may open, and the odd descriptor a
// library takes. A sixteenth of the limit, at least 2, at most 64.
std::size_t spareDescriptors(std::size_t limit);

class DescriptorBudget {
 public:
  // A count of descriptors; it must not fail and, for a share that holds,
  // must be cheap and take no lock (it is asked under other locks).
  using Count = std::function<std::size_t()>;

  // One user's share; given back when destroyed. Move-only.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // A share of a fixed count: what it holds now.
    void set(std::size_t count);

   private:
    friend class DescriptorBudget;
    struct Entry;
    Share(DescriptorBudget* budget, std::list<Entry>::iterator entry)
        : budget_(budget), entry_(entry) {}

    DescriptorBudget* budget_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  DescriptorBudget() = default;
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // A share that holds `count()` descriptors now, asked at every look; null:
  // a fixed count, set() on the share (0 until then).
  [[nodiscard]] Share hold(Count count = nullptr);
  // A share that keeps room for `most()` descriptors, open or not. Asked
  // with the limit only (it may be costly).
  [[nodiscard]] Share keep(Count most);

  // Reads the limit and every kept share's count again.
  void refresh();
  // Whether one more descriptor may be opened for a client: whether what
  // the shares hold and keep, and the spare descriptors, leave one free. An
  // operator may lower the limit of the running process (prlimit): the
  // readings are taken again at every call (one getrlimit), since clients
  // that come at once after a lowered limit, let in by an older reading,
  // would take what the store needs.
  bool roomForOne();
  // Descriptors free for `share`'s user beyond what every other share holds
  // and keeps, with one aside for whatever else may open one, by the last
  // readings: the spare descriptors are that user's to take (the replies'
  // files), however many clients are connected.
  std::size_t roomFor(const Share& share) const;

  // Descriptors the holding shares hold now (the kept ones aside).
  std::size_t held() const;
  // The limit as last read; SIZE_MAX when there is none.
  std::size_t limit() const { return limit_.load(); }

 private:
  // What the shares hold, `except` aside, and what the kept ones keep.
  std::size_t claimed(const Share::Entry* except) const;

  std::list<Share::Entry> entries_;
  std::atomic<std::size_t> limit_{0};
};

struct DescriptorBudget::Share::Entry {
  Count count;  // null: `value` is set by the share, or kept by refresh()
  bool kept = false;
  std::atomic<std::size_t> value{0};
};

// The process's descriptor limit now (RLIMIT_NOFILE); SIZE_MAX when there is
// none or it cannot be read.
std::size_t descriptorLimit();

}  // namespace notesd::base
