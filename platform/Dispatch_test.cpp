#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainQueueTest, RunsBlocksFromManyThreadsInSubmissionOrderPerThread) {
  ASSERT_TRUE(isMainThread());
  constexpr int kThreads = 8, kBlocks = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        mainQueue().async([&, t, i] {
          EXPECT_TRUE(isMainThread());
          seen[t].push_back(i);
          ++done;
        });
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(mainQueue().runUntil([&] { return done == kThreads * kBlocks; }, 10s));
  for (const auto& blocks : seen) {
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i)
      EXPECT_EQ(blocks[i], i);
  }
}

TEST(MainQueueTest, StopFromAnotherThreadEndsRun) {
  // A watchdog stops the queue too, should the stop under test be lost, so that a regression
  // fails here instead of hanging the suite; it stands down as soon as run() has returned.
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::atomic<bool> stoppedByWatchdog{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!returned.wait_for(lock, 10s, [&] { return done; })) {
      stoppedByWatchdog = true;
      mainQueue().stop();
    }
  });
  std::thread stopper([] { mainQueue().stop(); });
  mainQueue().run();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_one();
  stopper.join();
  watchdog.join();
  EXPECT_FALSE(stoppedByWatchdog) << "run() did not return on the stop";
}

// A block that throws leaves runUntil() with the queue's lock given back exactly once: the next
// blocks still run, and another thread can still submit while the main thread waits.
TEST(MainQueueTest, ABlockThatThrowsLeavesTheQueueUsable) {
  mainQueue().async([] { throw std::runtime_error("a block that throws"); });
  EXPECT_THROW((void)mainQueue().runUntil([] { return false; }, 10s), std::runtime_error);
  std::atomic<bool> ran{false};
  std::thread submitter([&] { mainQueue().async([&] { ran = true; }); });
  EXPECT_TRUE(mainQueue().runUntil([&] { return ran.load(); }, 10s));
  submitter.join();
}

TEST(GlobalQueueDeathTest, ABlockThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        globalQueue().async([] { throw std::runtime_error("a worker's block threw"); });
        (void)mainQueue().runUntil([] { return false; }, 10s);
      },
      "a worker's block threw");
}

TEST(GlobalQueueTest, RunsOffTheMainThreadAndInParallel) {
  constexpr int kBlocks = 4;
  std::atomic<int> arrived{0}, finished{0};
  std::atomic<bool> offMain{true};
  for (int i = 0; i < kBlocks; ++i) {
    globalQueue().async([&] {
      if (isMainThread())
        offMain = false;
      ++arrived;
      // Every block waits for all the others: this only finishes if they run at the same time.
      while (arrived < kBlocks)
        std::this_thread::yield();
      ++finished;
    });
  }
  ASSERT_TRUE(mainQueue().runUntil([&] { return finished == kBlocks; }, 10s));
  EXPECT_TRUE(offMain);
}

// The global queue's workers now running, by the name each gives its thread as it starts: not
// every thread of the process, since a sanitizer's runtime has threads of its own.
std::size_t workersOfThisProcess() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "tessary-worker")
      ++count;
  }
  return count;
}

// A worker is started for a backlog only. A block that a busy worker queues (a load's completion
// requesting the next load, or leaving its group) waits for that worker rather than starting a
// thread for one block, and a worker being started counts as one about to take a block: chains
// of blocks, each queueing its successor as a paced post's loads do, run on a worker each.
TEST(GlobalQueueTest, ChainsOfBlocksRunOnAWorkerEach) {
  struct Case {
    std::size_t chains;
    int links;
  };
  for (const Case c : {Case{1, 2}, Case{2, 200}, Case{4, 200}}) {
    // The pool's workers live on from one case to the next; the counts must not be exceeded.
    const std::size_t before = workersOfThisProcess();
    std::atomic<int> ended{0};
    std::function<void(int)> link = [&](int left) {
      if (left == 0) {
        ++ended;
        return;
      }
      globalQueue().async([&link, left] { link(left - 1); });
    };
    for (std::size_t i = 0; i < c.chains; ++i)
      globalQueue().async([&] { link(c.links - 1); });
    ASSERT_TRUE(mainQueue().runUntil([&] { return ended == static_cast<int>(c.chains); }, 10s));
    EXPECT_LE(workersOfThisProcess(), std::max(before, c.chains)) << c.chains << " chains";
  }
}

// What a pool prepared before its first block does, as an exit status: 0 when preparing it
// (however often) started one worker, and that worker, once up, counted as idle, so that blocks
// that must meet still got a worker each.
int preparedPoolStatus() {
  const std::size_t before = workersOfThisProcess();
  prepareGlobalQueue();
  prepareGlobalQueue();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (workersOfThisProcess() < before + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  if (workersOfThisProcess() != before + 1)
    return 1;
  prepareGlobalQueue();
  constexpr int kBlocks = 2;
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocks; ++i) {
    globalQueue().async([&] {
      ++arrived;
      while (arrived < kBlocks)
        std::this_thread::yield();
      ++finished;
    });
  }
  if (!mainQueue().runUntil([&] { return finished == kBlocks; }, 10s))
    return 2;
  return workersOfThisProcess() == before + kBlocks ? 0 : 3;
}

// In a process of its own, so that the pool starts with no worker at all.
TEST(GlobalQueueDeathTest, PreparingStartsOneWorkerThatTakesBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(preparedPoolStatus()), ::testing::ExitedWithCode(0), "");
}

// Blocks handed over together must each find a worker: a batch that woke one worker for all of
// them would run them one after another, and blocks that meet would never finish.
TEST(GlobalQueueTest, BatchesRunEveryBlockInParallel) {
  struct Case {
    const char* how;
    int blocks;
    bool scoped;
  };
  // The pool grows to 8 workers; a scope hands its blocks over in groups.
  for (const Case& c : {Case{.how = "asyncBatch", .blocks = 6, .scoped = false},
                        Case{.how = "DispatchBatch", .blocks = 8, .scoped = true}}) {
    std::atomic<int> arrived{0}, finished{0};
    const auto block = [&] {
      ++arrived;
      while (arrived < c.blocks)
        std::this_thread::yield();
      ++finished;
    };
    if (c.scoped) {
      DispatchBatch batch;
      for (int i = 0; i < c.blocks; ++i)
        globalQueue().async(block);
    } else {
      globalQueue().asyncBatch(std::vector<Block>(static_cast<std::size_t>(c.blocks), block));
    }
    EXPECT_TRUE(mainQueue().runUntil([&] { return finished == c.blocks; }, 10s)) << c.how;
  }
}

// A scope holds back whatever its thread submits, across full groups and nested scopes, and
// hands all of it over: a block left behind would be a load that never completes.
TEST(GlobalQueueTest, DispatchBatchHandsOverEveryBlock) {
  constexpr int kOuter = 3 * DispatchBatch::kGroupSize + 5, kInner = DispatchBatch::kGroupSize + 1;
  std::atomic<int> ran{0};
  {
    DispatchBatch outer;
    for (int i = 0; i < kOuter; ++i)
      globalQueue().async([&] { ++ran; });
    {
      DispatchBatch inner;
      EXPECT_EQ(DispatchBatch::current(), &inner);
      for (int i = 0; i < kInner; ++i)
        globalQueue().async([&] { ++ran; });
    }
    EXPECT_EQ(DispatchBatch::current(), &outer);
  }
  EXPECT_EQ(DispatchBatch::current(), nullptr);
  EXPECT_TRUE(mainQueue().runUntil([&] { return ran == kOuter + kInner; }, 10s)) << ran;
}

TEST(DispatchGroupTest, NotifiesAtOnceWhenEmpty) {
  DispatchGroup group;
  bool ran = false;
  group.notify(mainQueue(), [&] { ran = true; });
  EXPECT_TRUE(mainQueue().runUntil([&] { return ran; }, 5s));
}

TEST(DispatchGroupTest, NotifiesOnceAfterTheLastLeave) {
  DispatchGroup group;
  std::atomic<int> notified{0};
  std::atomic<int> left{0};
  constexpr int kJobs = 64;
  // The first jobs leave before the last enter: the count touching zero early must not notify.
  group.enter();
  for (int i = 0; i < kJobs; ++i) {
    group.enter();
    globalQueue().async([&] {
      ++left;
      group.leave();
    });
  }
  group.notify(mainQueue(), [&] {
    EXPECT_EQ(left, kJobs);
    ++notified;
  });
  group.leave();
  ASSERT_TRUE(mainQueue().runUntil([&] { return notified > 0; }, 10s));
  // Every leave happened before the notification ran, so a second notification would already be
  // queued ahead of this marker.
  std::atomic<bool> marker{false};
  mainQueue().async([&] { marker = true; });
  ASSERT_TRUE(mainQueue().runUntil([&] { return marker.load(); }, 10s));
  EXPECT_EQ(notified, 1);
}

TEST(DispatchGroupDeathTest, LeaveWithoutEnterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DispatchGroup group;
  EXPECT_DEATH(group.leave(), "leave\\(\\) without a matching enter\\(\\)");
}

}  // namespace
}  // namespace tessary::platform
