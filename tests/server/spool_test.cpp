// Large replies in memory and temporary files: the budget's places and
// ceiling, the spool's memory and file, and a spooled body framed exactly as
// the same pieces streamed.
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

#include "server/reply.h"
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

// All a reply puts on the wire for `plan`, with the Date line masked.
std::string wire(Reply& reply, bool http11, const ReplyPlan& plan) {
  std::string out;
  reply.appendHead(out, http11, plan);
  reply.appendBody(out, plan);
  while (reply.appendMore(out, plan)) {
  }
  const std::size_t date = out.find("Date: ");
  if (date == std::string::npos) return out;
  std::string masked = out.substr(0, date + 6);
  masked.push_back('*');
  masked.append(out, date + 6 + 29);
  return masked;
}

// The pieces of a listing-like body: `count` pieces of `size` bytes.
std::vector<std::string> pieces(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
  return out;
}

TEST(SpooledReply, FramesExactlyAsTheSamePiecesStreamed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"with a length", pieces(1, 40)},
      {"at the length's edge", pieces(2, 1024)},
      {"one chunk, over the memory", pieces(6, kStreamPiece)},
      {"first chunk then pieces", pieces(40, kStreamPiece)},
      {"odd sizes", pieces(23, 100'003)},
  };
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(64));
  for (const Case& c : cases) {
    for (const bool http11 : {true, false}) {
      for (const bool head : {false, true}) {
        std::string trace = c.name;
        trace.append(http11 ? " 1.1" : " 1.0").append(head ? " HEAD" : "");
        SCOPED_TRACE(trace);
        Reply streamed(head);
        Reply spooled(head);
        spooled.useBudget(&budget);
        for (Reply* reply : {&streamed, &spooled}) reply->setHeader("Content-Type", "text/json");
        auto next = std::make_shared<std::size_t>(0);
        const std::vector<std::string>& parts = c.pieces;
        streamed.writeStream([next, &parts](std::string& out, std::size_t) {
          out += parts[(*next)++];
          return *next < parts.size();
        });
        spooled.whenRoomToSpool([&parts](Reply& body) {
          for (const std::string& part : parts) body.writePiece(part);
          body.endPieces();
        });
        ASSERT_EQ(spooled.deferral(), nullptr);
        EXPECT_EQ(spooled.hasLength(), streamed.hasLength());
        ReplyPlan plan;
        plan.chunked = http11 && !streamed.hasLength();
        plan.close = !http11;
        EXPECT_EQ(wire(spooled, http11, plan), wire(streamed, http11, plan));
      }
    }
  }
  EXPECT_EQ(budget.places(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
}

// A body that fits in memory needs no place; one that grows into a file
// while no place is to be had is dropped, deferred, and made afresh once a
// place is granted.
TEST(SpooledReply, WaitsDeferredForAPlaceOnlyWhenItNeedsAFile) {
  TempDir dir;
  SpoolBudget budget(dir.path().string(), kSpoolCeiling, roomOf(1));
  ASSERT_TRUE(budget.enter([] {}));  // the one place there is room for
  ReplyPlan plan;
  Reply small(false);
  small.useBudget(&budget);
  small.whenRoomToSpool([](Reply& body) {
    body.writePiece("[]");
    body.endPieces();
  });
  EXPECT_EQ(small.deferral(), nullptr);
  EXPECT_NE(wire(small, true, plan).find("Content-Length: 2\r\n"), std::string::npos);

  int made = 0;
  const std::vector<std::string> parts = pieces(6, kStreamPiece);
  Reply big(false);
  big.useBudget(&budget);
  big.whenRoomToSpool([&](Reply& body) {
    ++made;
    for (const std::string& part : parts) body.writePiece(part);
    body.endPieces();
  });
  ASSERT_NE(big.deferral(), nullptr);
  EXPECT_FALSE(big.deferral()->completed());
  EXPECT_EQ(made, 1);
  budget.leave();
  ASSERT_TRUE(big.deferral()->completed());
  Deferral::Finish finish = big.deferral()->takeFinish();
  finish(big);
  EXPECT_EQ(made, 2);
  plan.chunked = true;
  std::string expected;
  for (const std::string& part : parts) expected += part;
  const std::string sent = wire(big, true, plan);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "60000\r\n" + expected + "\r\n0\r\n\r\n");
  EXPECT_EQ(budget.places(), 0u);
}

}  // namespace
}  // namespace notesd::server
