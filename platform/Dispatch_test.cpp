#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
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
  std::thread stopper([] {
    std::this_thread::sleep_for(20ms);
    mainQueue().async([] { mainQueue().stop(); });
  });
  mainQueue().run();  // returns only because of the stop
  stopper.join();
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
  mainQueue().runUntil([] { return false; }, 50ms);
  EXPECT_EQ(notified, 1);
}

TEST(DispatchGroupDeathTest, LeaveWithoutEnterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DispatchGroup group;
  EXPECT_DEATH(group.leave(), "leave\\(\\) without a matching enter\\(\\)");
}

}  // namespace
}  // namespace platform
