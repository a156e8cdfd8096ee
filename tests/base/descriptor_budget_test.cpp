// The descriptor budget: what its shares hold and keep, against a limit set
// for the test (the soft limit of this process, put back afterwards).
#include "base/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <optional>

namespace notesd::base {
namespace {

// Sets the soft descriptor limit for one test, and puts it back.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~SoftLimit() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }

 private:
  rlimit saved_{};
};

TEST(SpareDescriptors, ASixteenthOfTheLimitWithinItsBounds) {
  const struct {
    std::size_t limit;
    std::size_t spare;
  } cases[] = {{0, 2}, {16, 2}, {47, 2}, {48, 3}, {1024, 64}, {4096, 64}, {SIZE_MAX, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(spareDescriptors(c.limit), c.spare);
  }
}

// Clients are admitted while the held, the kept and the spare descriptors
// leave one free; the spare ones, bar one, are the files' to take.
TEST(DescriptorBudget, AdmitsOneMoreWhileTheSpareStayFree) {
  const SoftLimit limit(256);  // 16 spare
  DescriptorBudget budget;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> kept{40};
  DescriptorBudget::Share opened = budget.hold();
  opened.set(10);
  const DescriptorBudget::Share clients = budget.hold([&] { return connections.load(); });
  std::optional<DescriptorBudget::Share> files = budget.hold([] { return std::size_t{5}; });
  const DescriptorBudget::Share store = budget.keep([&] { return kept.load(); });
  budget.refresh();
  EXPECT_EQ(budget.limit(), 256u);
  EXPECT_EQ(budget.held(), 15u);  // what is kept aside
  // 10 + 5 + 40 + 16 spare: 185 clients fit, not one more.
  connections = 184;
  EXPECT_TRUE(budget.roomForOne());
  connections = 185;
  EXPECT_FALSE(budget.roomForOne());
  // The files may take what every other share leaves, one aside.
  EXPECT_EQ(budget.roomFor(*files), 256u - (10 + 185 + 40 + 1));
  // A kept share is read again with the limit: at the reserve, at once.
  kept = 30;
  EXPECT_TRUE(budget.roomForOne());
  // A share given back counts no more.
  files.reset();
  EXPECT_EQ(budget.held(), 195u);
}

// Once at the reserve, every look reads the limit again: a lowered one is
// seen at the next.
TEST(DescriptorBudget, ReadsTheLimitAgainAtTheReserve) {
  DescriptorBudget budget;
  std::atomic<std::size_t> connections{1024};
  const DescriptorBudget::Share clients = budget.hold([&] { return connections.load(); });
  const SoftLimit limit(1024);
  budget.refresh();
  EXPECT_FALSE(budget.roomForOne());
  const SoftLimit lower(100);
  connections = 50;
  EXPECT_TRUE(budget.roomForOne());
  EXPECT_EQ(budget.limit(), 100u);
  connections = 94;  // 94 + 6 spare
  EXPECT_FALSE(budget.roomForOne());
}

}  // namespace
}  // namespace notesd::base
