// Large replies in memory and temporary files: the budget's places and
// ceiling, the spool's memory and file.
#include "server/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// Room beyond the file system's reserve, whatever the machine's disk holds.
SpoolBudget::DiskRoom plentyOfDisk() {
  return [] { return std::uint64_t{1} << 40; };
}

TEST(SpoolBudget, RepliesWaitInOrderWhileTheFilesHoldTheCeiling) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), 100, roomOf(64), plentyOfDisk());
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
  SpoolBudget budget(dir.path().string(), 1000, roomOf(2), plentyOfDisk());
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
  SpoolBudget budget(dir.path().string(), 1000, roomOf(3), plentyOfDisk());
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
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64), plentyOfDisk());
  std::string expected;
  {
    ReplySpool spool(&budget, false);
    for (int i = 0; i < 40; ++i) {
      const std::string piece(10000, static_cast<char>('a' + i % 26));
      ASSERT_FALSE(spool.append(piece));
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
    ASSERT_FALSE(spool.append("small"));
    spool.dropPlace();
    EXPECT_EQ(budget.places(), 0u);
  }
  EXPECT_EQ(budget.places(), 0u);
}

TEST(ReplySpool, WithoutAFileASmallBodyStaysInMemoryAndALargeOneWaits) {
  // A directory that cannot take files: a small body goes out all the
  // same, from the memory allowance.
  SpoolBudget budget("/nonexistent-directory", kSpoolCeiling, roomOf(64));
  {
    ReplySpool spool(&budget, false);
    const std::string big(kSpoolMemory + 5000, 'x');
    ASSERT_FALSE(spool.append(big));
    ASSERT_FALSE(spool.append("tail"));
    EXPECT_FALSE(spool.hasFile());
    EXPECT_EQ(budget.heldInMemory(), 5004u);
    std::string read;
    spool.read(0, static_cast<std::size_t>(spool.size()), read);
    EXPECT_EQ(read.size(), big.size() + 4);
    EXPECT_EQ(read.substr(0, big.size()), big);
    EXPECT_EQ(read.substr(big.size()), "tail");
  }
  EXPECT_EQ(budget.heldInMemory(), 0u);
  // Past the bound it waits, and what it held goes back.
  {
    ReplySpool spool(&budget, false);
    const std::string piece(64 * 1024, 'y');
    std::uint64_t appended = 0;
    std::optional<SpoolWait> wait;
    while (!(wait = spool.append(piece))) appended += piece.size();
    EXPECT_GT(wait->size, kHeldReplyBound);
    EXPECT_LE(appended, kHeldReplyBound);
  }
  EXPECT_EQ(budget.heldInMemory(), 0u);
  EXPECT_EQ(budget.places(), 0u);
}

// The file system's room beyond its reserve bounds what the files take: a
// body waits where it would pass it, and a waiting one is granted room for
// the size it reached once there is that much.
TEST(ReplySpool, WaitsWhereTheFileSystemHasNoRoomBeyondItsReserve) {
  TempDir dir;
  // Free space beyond the reserve, as the file system reports it: what the
  // files hold is gone from it.
  std::atomic<std::uint64_t> disk{3 * 1024 * 1024};
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64), [&] {
    return disk.load() - std::min<std::uint64_t>(disk.load(), budget.bytes());
  });
  const std::string piece(256 * 1024, 'z');
  std::uint64_t reached = 0;
  {
    ReplySpool spool(&budget, false);
    std::optional<SpoolWait> wait;
    for (int i = 0; i < 64 && !wait; ++i) wait = spool.append(piece);
    ASSERT_TRUE(wait.has_value());
    reached = wait->size;
    EXPECT_TRUE(spool.hasFile());
    EXPECT_LE(budget.bytes(), 3u * 1024 * 1024);
  }
  ASSERT_GT(reached, 3u * 1024 * 1024);
  EXPECT_EQ(budget.bytes(), 0u);
  bool granted = false;
  SpoolGrant grant;
  SpoolGrant now;
  EXPECT_FALSE(budget.enter(
      reached, false,
      [&](SpoolGrant given) {
        granted = true;
        grant = given;
      },
      &now));
  disk = 64 * 1024 * 1024;
  budget.recheck();
  ASSERT_TRUE(granted);
  EXPECT_FALSE(grant.producing);  // taken when the body is made
  EXPECT_EQ(grant.reserved, reached - kSpoolMemory);
  {
    ReplySpool spool(&budget, grant);
    for (int i = 0; i < 16; ++i) ASSERT_FALSE(spool.append(piece));
    EXPECT_EQ(budget.producing(), 1u);
    spool.madeWhole();
    EXPECT_EQ(budget.producing(), 0u);
    EXPECT_EQ(budget.bytes(), 16u * piece.size() - kSpoolMemory);
  }
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(budget.places(), 0u);
}

// Under a file-size limit the body goes on in one file after another, and
// reads back whole.
TEST(ReplySpool, SplitsItsBodyOverFilesUnderAFileSizeLimit) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64), plentyOfDisk());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_action = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string expected;
  {
    ReplySpool spool(&budget, false);
    for (int i = 0; i < 50; ++i) {
      const std::string piece(70'001, static_cast<char>('a' + i % 26));
      EXPECT_FALSE(spool.append(piece));
      expected += piece;
    }
    EXPECT_EQ(spool.files(), 4u);  // 3.3 MiB past the memory, 1 MiB a file
    EXPECT_EQ(budget.places(), 4u);
    std::string read;
    for (std::uint64_t at = 0; at < spool.size(); at += 99'999) {
      spool.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(99'999, spool.size() - at)),
                 read);
    }
    EXPECT_EQ(read, expected);
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_action);
  EXPECT_EQ(budget.places(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
}

// At most the set number of bodies spill at once; the others, small, go on
// in memory, or wait.
TEST(ReplySpool, BodiesSpillAFewAtATime) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64), plentyOfDisk());
  budget.setProducers(1);
  const std::string piece(kSpoolMemory + 1000, 'p');
  ReplySpool first(&budget, false);
  ASSERT_FALSE(first.append(piece));
  EXPECT_TRUE(first.hasFile());
  ReplySpool second(&budget, false);
  ASSERT_FALSE(second.append(piece));
  EXPECT_FALSE(second.hasFile());  // in memory, from the allowance
  EXPECT_EQ(budget.heldInMemory(), 1000u);
  first.madeWhole();
  ReplySpool third(&budget, false);
  ASSERT_FALSE(third.append(piece));
  EXPECT_TRUE(third.hasFile());
}

// Only while a reply waits that does not fit, and only those stalled for
// kStallLimit, longest first, until it fits.
TEST(SpoolBudget, StalledRepliesGiveWayOnlyUnderPressure) {
  TempDir dir;
  std::atomic<std::uint64_t> disk{UINT64_MAX / 4};
  SpoolBudget budget(dir.path().string(), 4 * 1024 * 1024, roomOf(64), [&] { return disk.load(); });
  const SpoolBudget::Clock::time_point start = SpoolBudget::Clock::now();
  const std::string piece(kSpoolMemory + 2 * 1024 * 1024, 'q');
  ReplySpool a(&budget, false);
  ASSERT_FALSE(a.append(piece));
  budget.tick(start);
  ReplySpool b(&budget, false);
  ASSERT_FALSE(b.append(piece));
  EXPECT_EQ(budget.bytes(), 4u * 1024 * 1024);
  // No one waits: nothing closes, however long they stall.
  EXPECT_EQ(budget.tick(start + 2 * kStallLimit), 0u);
  bool granted = false;
  SpoolGrant now;
  EXPECT_FALSE(budget.enter(
      2 * 1024 * 1024 + kSpoolMemory, false, [&](SpoolGrant) { granted = true; }, &now));
  // b moves: a, stalled longest, is the one that gives way, and one is
  // enough.
  b.sentUpTo(1000);
  EXPECT_EQ(budget.tick(start + 3 * kStallLimit), 1u);
  EXPECT_FALSE(granted);  // its room comes back when its connection closes
  // A stall shorter than the limit does not count.
  EXPECT_EQ(budget.tick(start + 3 * kStallLimit + kStallLimit / 2), 0u);
}

TEST(SpillRoom, ReserveIsTheFloorOrAShareAndTheDatabasesNeeds) {
  EXPECT_EQ(diskReserve(400ull << 20, false, 0), kDiskReserveFloor);
  EXPECT_EQ(diskReserve(100ull << 30, false, 0), 5ull << 30);
  EXPECT_EQ(diskReserve(100ull << 30, true, 1000), (5ull << 30) + 1000);
}

TEST(SpillRoom, MemoryLimitOfTheCgroupNearestFirst) {
  TempDir root;
  const auto put = [&](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(root.path() / path);
    std::ofstream(root.path() / path /
                  (path.rfind("memory", 0) == 0 ? "memory.limit_in_bytes" : "memory.max"))
        << text;
  };
  put("a", "max\n");
  put("a/b", "1073741824\n");
  put("a/b/c", "max\n");
  put("memory/x", "9223372036854771712\n");
  put("memory/x/y", "536870912\n");
  const struct {
    const char* name;
    std::string cgroup;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"v2, a parent's limit", "0::/a/b/c\n", 1073741824},
      {"v2, none", "0::/a\n", std::nullopt},
      {"v1 memory line", "4:memory:/x/y\n0::/\n", 536870912},
      {"v1, no limit written as a huge number", "4:cpu,memory:/x\n", std::nullopt},
      {"no hierarchy mounted", "0::/elsewhere\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroupMemoryLimit(c.cgroup, root.path().string()), c.limit);
  }
}

}  // namespace
}  // namespace notesd::server
