/*
 * Adds up what the shares claim and compares it with the descriptor limit. Each share points at
 * its own entry in a list, whose iterators stay valid while other entries come and go.
 * roomForOne() refreshes the limit and the kept counts first; roomFor() works from the stored
 * readings, so it gives 0 until a refresh has run, as limit_ starts at 0.
 */
#include "base/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace notesd::base {
namespace {

constexpr std::size_t kMinSpareDescriptors = 2;
constexpr std::size_t kMaxSpareDescriptors = 64;

}  // namespace

std::size_t spareDescriptors(std::size_t limit) {
  // A limit of 256 gives 16; 20 gives 1, raised to 2; 4096 gives 256, cut to 64.
  return std::clamp<std::size_t>(limit / 16, kMinSpareDescriptors, kMaxSpareDescriptors);
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The null left in `other` keeps its destructor from erasing the entry that now belongs here.
DescriptorBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), entry_(other.entry_) {}

DescriptorBudget::Share& DescriptorBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->entries_.erase(entry_);
    budget_ = std::exchange(other.budget_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

DescriptorBudget::Share::~Share() {
  if (budget_ != nullptr) budget_->entries_.erase(entry_);
}

void DescriptorBudget::Share::set(std::size_t count) {
  if (budget_ != nullptr) entry_->value.store(count);
}

DescriptorBudget::Share DescriptorBudget::hold(Count count) {
  entries_.emplace_back();
  entries_.back().count = std::move(count);
  return Share(this, std::prev(entries_.end()));
}

DescriptorBudget::Share DescriptorBudget::keep(Count most) {
  entries_.emplace_back();
  Share::Entry& entry = entries_.back();
  entry.kept = true;
  // Asked before the move below empties `most`.
  entry.value.store(most());
  entry.count = std::move(most);
  return Share(this, std::prev(entries_.end()));
}

void DescriptorBudget::refresh() {
  limit_.store(descriptorLimit());
  for (Share::Entry& entry : entries_) {
    if (entry.kept) entry.value.store(entry.count());
  }
}

std::size_t DescriptorBudget::claimed(const Share::Entry* except) const {
  std::size_t sum = 0;
  for (const Share::Entry& entry : entries_) {
    if (&entry == except) continue;
    sum += entry.kept || !entry.count ? entry.value.load() : entry.count();
  }
  return sum;
}

std::size_t DescriptorBudget::held() const {
  std::size_t sum = 0;
  for (const Share::Entry& entry : entries_) {
    if (!entry.kept) sum += entry.count ? entry.count() : entry.value.load();
  }
  return sum;
}

bool DescriptorBudget::roomForOne() {
  refresh();
  const std::size_t limit = limit_.load();
  // With a limit of 1024 and 64 spare, 959 claimed leaves room for one more and 960 does not.
  return claimed(nullptr) + spareDescriptors(limit) < limit;
}

std::size_t DescriptorBudget::roomFor(const Share& share) const {
  const std::size_t others = claimed(share.budget_ == this ? &*share.entry_ : nullptr) + 1;
  const std::size_t limit = limit_.load();
  // Tested first because the unsigned difference would wrap to a huge count.
  return others < limit ? limit - others : 0;
}

}  // namespace notesd::base
