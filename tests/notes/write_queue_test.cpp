#include "notes/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_for.h"

namespace notesd::notes {
namespace {

// Waits until `queue` holds `count` writes.
bool awaitQueued(const WriteQueue& queue, std::size_t count) {
  return testing::waitFor([&] { return queue.queued() == count; });
}

// A batch runner that holds the batch with the write "hold" until let go,
// records each batch's ids, fails the writes whose data is "fail", and
// throws at the write "throw" after finishing the writes before it.
class Runner {
 public:
  void operator()(std::span<NoteWrite* const> batch) {
    std::vector<std::string> ids;
    for (NoteWrite* write : batch) ids.emplace_back(write->id);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(ids);
    }
    for (NoteWrite* write : batch) {
      if (write->id == "hold") {
        while (!let_go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (write->id == "throw") throw std::runtime_error("batch failed");
      write->status = write->data == "fail"
                          ? base::Status::failure("failed " + std::string(write->id))
                          : base::Status::success();
      write->finished = true;
    }
  }

  void letGo() { let_go_ = true; }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  std::atomic<bool> let_go_{false};
  std::mutex mutex_;  // guards batches_
  std::vector<std::vector<std::string>> batches_;
};

// Submits the write (id, data) on a thread of its own and waits for it;
// its outcome text lands in `outcome` ("ok" for success).
std::thread submitter(WriteQueue& queue, std::string id, std::string data, std::string& outcome) {
  return std::thread([&queue, id, data, &outcome] {
    NoteWrite write(NoteWrite::Kind::kInsert, "u", data, id);
    base::Status status = queue.submit(write);
    outcome = status.ok() ? "ok" : status.message();
  });
}

// The writes queued behind a held batch, in order: they form the next one.
TEST(WriteQueue, WritesQueuedDuringABatchFormTheNextOne) {
  Runner runner;
  WriteQueue queue([&](std::span<NoteWrite* const> batch) { runner(batch); });
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  threads.push_back(submitter(queue, "hold", "x", outcomes[0]));
  // The committer holds a batch of "hold" alone before the others queue.
  ASSERT_TRUE(testing::waitFor([&] { return runner.batches().size() == 1; }));
  const char* const later[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    threads.push_back(submitter(queue, later[i], i == 1 ? "fail" : "x", outcomes[i + 1]));
    ASSERT_TRUE(awaitQueued(queue, i + 2));
  }
  runner.letGo();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(runner.batches(), (std::vector<std::vector<std::string>>{{"hold"}, {"a", "b", "c"}}));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "failed b", "ok"}));
  EXPECT_EQ(queue.queued(), 0u);
}

TEST(WriteQueue, ABatchThatThrowsFailsItsUnfinishedWritesAndTheQueueGoesOn) {
  Runner runner;
  WriteQueue queue([&](std::span<NoteWrite* const> batch) { runner(batch); });
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  threads.push_back(submitter(queue, "hold", "x", outcomes[0]));
  // The committer holds a batch of "hold" alone before the others queue.
  ASSERT_TRUE(testing::waitFor([&] { return runner.batches().size() == 1; }));
  const char* const later[] = {"a", "throw", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    threads.push_back(submitter(queue, later[i], "x", outcomes[i + 1]));
    ASSERT_TRUE(awaitQueued(queue, i + 2));
  }
  runner.letGo();
  for (std::thread& thread : threads) thread.join();
  // "a" was finished before the exception and keeps its outcome; "throw"
  // and "c" were never finished.
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"ok", "ok", WriteQueue::kNotRun, WriteQueue::kNotRun}));
  std::string after;
  submitter(queue, "d", "x", after).join();
  EXPECT_EQ(after, "ok");
  EXPECT_EQ(queue.queued(), 0u);
}

// Writes queued without waiting: the submitter goes on at once, and each
// completion gets its own write's outcome, in queue order, on one thread.
TEST(WriteQueue, QueuedWritesCompleteInOrderWithTheirOwnOutcomes) {
  Runner runner;
  WriteQueue queue([&](std::span<NoteWrite* const> batch) { runner(batch); });
  std::vector<NoteWrite> writes;
  writes.reserve(5);
  for (const char* id : {"hold", "a", "b", "c", "d"}) {
    writes.emplace_back(NoteWrite::Kind::kInsert, "u", id == std::string("c") ? "fail" : "x", id);
  }
  std::mutex mutex;
  std::vector<std::string> outcomes;
  std::vector<std::thread::id> threads;
  for (NoteWrite& write : writes) {
    queue.submit(write, [&, id = write.id](base::Status status) {
      std::lock_guard<std::mutex> lock(mutex);
      std::string outcome = id;
      outcome.append(":").append(status.ok() ? "ok" : status.message());
      outcomes.push_back(std::move(outcome));
      threads.push_back(std::this_thread::get_id());
    });
  }
  // Nothing has completed while the first batch is held.
  EXPECT_EQ(queue.queued(), 5u);
  runner.letGo();
  ASSERT_TRUE(testing::waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes.size() == 5;
  }));
  EXPECT_EQ(queue.queued(), 0u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"hold:ok", "a:ok", "b:ok", "c:failed c", "d:ok"}));
  ASSERT_EQ(threads.size(), 5u);
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// The upkeep after a batch runs on the committer, told whether the next
// batch is already queued, while the completer hands out the outcomes; the
// pause upkeep runs once a short pause follows a batch (not between two
// batches that follow at once), the idle upkeep once a quiet while does,
// each not again until another batch has run.
TEST(WriteQueue, UpkeepRunsAfterEachBatchAndOnceWhenPausedAndIdle) {
  Runner runner;
  std::mutex mutex;  // guards upkeep and completions
  std::vector<std::string> upkeep;
  std::vector<std::string> completions;
  auto note = [&](std::vector<std::string>& events, std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  };
  auto seen = [&](const std::vector<std::string>& events) {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  };
  WriteQueue queue([&](std::span<NoteWrite* const> batch) { runner(batch); },
                   {.after_batch =
                        [&](bool writes_waiting) {
                          note(upkeep,
                               writes_waiting ? "after, more waiting" : "after, none waiting");
                        },
                    .on_idle = [&] { note(upkeep, "idle"); },
                    .idle_after = std::chrono::milliseconds(50),
                    .on_pause = [&] { note(upkeep, "pause"); },
                    .pause_after = std::chrono::milliseconds(10)});
  // No batch yet: nothing to do when idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(seen(upkeep).empty());

  NoteWrite held(NoteWrite::Kind::kInsert, "u", "x", "hold");
  NoteWrite next(NoteWrite::Kind::kInsert, "u", "x", "a");
  queue.submit(held, [&](base::Status) { note(completions, "done hold"); });
  ASSERT_TRUE(testing::waitFor([&] { return runner.batches().size() == 1; }));
  queue.submit(next, [&](base::Status) { note(completions, "done a"); });
  runner.letGo();
  // Then quiet: one pause upkeep, then one idle upkeep. The pause comes
  // 10 ms after the second batch, so the wait is for all four, not for a
  // count the pause may already have passed.
  ASSERT_TRUE(testing::waitFor([&] { return seen(upkeep).size() >= 4; }))
      << "upkeep seen: " << ::testing::PrintToString(seen(upkeep));
  ASSERT_TRUE(testing::waitFor([&] { return seen(completions).size() >= 2; }))
      << "completions seen: " << ::testing::PrintToString(seen(completions));
  // Three idle periods more with no batch: a queue that ran either upkeep
  // again would show it here (the sleep only gives it the time to).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(seen(upkeep), (std::vector<std::string>{"after, more waiting", "after, none waiting",
                                                    "pause", "idle"}));
  EXPECT_EQ(seen(completions), (std::vector<std::string>{"done hold", "done a"}));

  std::string outcome;
  submitter(queue, "b", "x", outcome).join();
  ASSERT_TRUE(testing::waitFor([&] { return seen(upkeep).size() >= 7; }))
      << "upkeep seen: " << ::testing::PrintToString(seen(upkeep));
  const std::vector<std::string> all = seen(upkeep);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
            (std::vector<std::string>{"after, none waiting", "pause", "idle"}));
  EXPECT_EQ(outcome, "ok");
}

// The upkeep after a batch (a checkpoint) holds up none of its replies:
// an upkeep that waits for the batch's completion sees it come.
TEST(WriteQueue, ABatchsCompletionsDoNotWaitForItsUpkeep) {
  Runner runner;
  runner.letGo();
  std::atomic<bool> completed{false};
  std::atomic<bool> seen_from_upkeep{false};
  WriteQueue queue(
      [&](std::span<NoteWrite* const> batch) { runner(batch); },
      {.after_batch =
           [&](bool) { seen_from_upkeep = testing::waitFor([&] { return completed.load(); }); },
       .on_idle = nullptr,
       .idle_after = std::chrono::milliseconds(0),
       .on_pause = nullptr,
       .pause_after = std::chrono::microseconds(0)});
  std::string outcome;
  submitter(queue, "a", "x", outcome).join();
  completed = true;  // set by the submitter, which returned on its completion
  EXPECT_EQ(outcome, "ok");
  ASSERT_TRUE(testing::waitFor([&] { return seen_from_upkeep.load(); }));
}

// Ending the queue while a completion is still running: every write queued
// is run and every completion called before the destructor returns.
TEST(WriteQueue, EndingCallsEveryCompletionFirst) {
  Runner runner;
  runner.letGo();
  auto queue =
      std::make_unique<WriteQueue>([&](std::span<NoteWrite* const> batch) { runner(batch); });
  std::vector<NoteWrite> writes;
  writes.reserve(3);
  for (const char* id : {"a", "b", "c"})
    writes.emplace_back(NoteWrite::Kind::kInsert, "u", "x", id);
  std::atomic<bool> let_go{false};
  std::mutex mutex;  // guards outcomes
  std::vector<std::string> outcomes;
  auto record = [&](const std::string& id, const base::Status& status) {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(id + ":" + (status.ok() ? "ok" : status.message()));
  };
  // The first completion holds the completer until let go.
  queue->submit(writes[0], [&](base::Status status) {
    while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record("a", status);
  });
  ASSERT_TRUE(testing::waitFor([&] { return runner.batches().size() == 1; }));
  queue->submit(writes[1], [&](base::Status status) { record("b", status); });
  queue->submit(writes[2], [&](base::Status status) { record("c", status); });
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    queue.reset();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended.load());
  let_go = true;
  ender.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"a:ok", "b:ok", "c:ok"}));
}

}  // namespace
}  // namespace notesd::notes
