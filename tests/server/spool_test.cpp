// Large replies in memory and temporary files: the budget's places and
// ceiling, the spool's memory and file.
#include "server/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace notesd::server {
namespace {

using testing::TempDir;

SpoolBudget::Room roomOf(std::size_t descriptors) {
  return [descriptors] { return descriptors; };
}

TEST(SpoolBudget, RepliesWaitInOrderWhileTheFilesHoldTheCeiling) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), 100, roomOf(64));
  std::vector<std::string> granted;
  ASSERT_TRUE(budget.enter([] {}));
  // One reply alone may pass the ceiling; then the next ones wait.
  budget.charge(150);
  EXPECT_FALSE(budget.enter([&] { granted.push_back("a"); }));
  EXPECT_FALSE(budget.enter([&] { granted.push_back("b"); }));
  // Below the ceiling again: both go, in order.
  budget.credit(100);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(granted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(budget.places(), 3u);
}

TEST(SpoolBudget, AWaitingReplyKeepsLaterOnesBehindIt) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), 1000, roomOf(2));
  std::vector<std::string> granted;
  ASSERT_TRUE(budget.enter([] {}));
  ASSERT_TRUE(budget.enter([] {}));
  // No descriptor left for a third file.
  EXPECT_FALSE(budget.enter([&] { granted.push_back("a"); }));
  EXPECT_FALSE(budget.enter([&] { granted.push_back("b"); }));
  budget.leave();
  EXPECT_EQ(granted, (std::vector<std::string>{"a"}));
  budget.leave();
  EXPECT_EQ(granted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(budget.places(), 2u);
}

// Many threads take and give back places, some waiting for them: each
// waiter is granted exactly once, and in the end every place is back.
TEST(SpoolBudget, PlacesTakenAndGivenBackFromManyThreads) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), 1000, roomOf(3));
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> granted{0};
  std::atomic<int> waited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::atomic<bool> mine{false};
        if (!budget.enter([&] {
              granted.fetch_add(1);
              mine.store(true);
            })) {
          waited.fetch_add(1);
          while (!mine.load()) std::this_thread::yield();
        }
        budget.charge(10);
        budget.credit(10);
        budget.leave();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), waited.load());
  EXPECT_EQ(budget.places(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(ReplySpool, KeepsItsHeadInMemoryAndTheRestInAFileItGivesBack) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64));
  std::string expected;
  {
    ReplySpool spool(&budget, false);
    for (int i = 0; i < 40; ++i) {
      const std::string piece(10000, static_cast<char>('a' + i % 26));
      spool.append(piece);
      expected += piece;
    }
    EXPECT_TRUE(spool.hasFile());
    EXPECT_EQ(budget.places(), 1u);  // taken for the file
    EXPECT_EQ(spool.size(), expected.size());
    EXPECT_EQ(budget.bytes(), expected.size() - kSpoolMemory);
    std::string read;
    for (std::uint64_t at = 0; at < spool.size(); at += 7777) {
      spool.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(7777, spool.size() - at)),
                 read);
      spool.sentUpTo(at);
    }
    EXPECT_EQ(read, expected);
    // The file is unlinked: nothing shows in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(budget.places(), 0u);
  {
    // A body that needed no file gives its place back at once.
    ASSERT_TRUE(budget.enter([] {}));
    ReplySpool spool(&budget, true);
    spool.append("small");
    spool.dropPlace();
    EXPECT_EQ(budget.places(), 0u);
  }
  EXPECT_EQ(budget.places(), 0u);
}

TEST(ReplySpool, WithoutAFileTheBytesStayInMemory) {
  // A directory that cannot take files: the reply goes out all the same.
  SpoolBudget budget("/nonexistent-directory", kSpoolCeiling, roomOf(64));
  ReplySpool spool(&budget, false);
  const std::string big(kSpoolMemory + 5000, 'x');
  spool.append(big);
  spool.append("tail");
  EXPECT_FALSE(spool.hasFile());
  std::string read;
  spool.read(0, static_cast<std::size_t>(spool.size()), read);
  EXPECT_EQ(read.size(), big.size() + 4);
  EXPECT_EQ(read.substr(0, big.size()), big);
  EXPECT_EQ(read.substr(big.size()), "tail");
}

}  // namespace
}  // namespace notesd::server
