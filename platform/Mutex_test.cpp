#include "platform/Mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessary::platform {
namespace {

// Threads that meet on the lock, some holding it long enough that others give up spinning and
// sleep: every increment must land, and every sleeper must be woken (a lost wake-up hangs here).
TEST(SpinningMutexTest, LetsOneThreadInAtATimeAndWakesEverySleeper) {
  struct Shared {
    SpinningMutex mutex;
    long count GUARDED_BY(mutex) = 0;
  } shared;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < kRounds; ++i) {
        SpinningMutexLock lock(shared.mutex);
        const long seen = shared.count;
        // Now and then the holder lets its time slice go with the lock held.
        if ((i + t) % 512 == 0)
          std::this_thread::yield();
        shared.count = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  SpinningMutexLock lock(shared.mutex);
  EXPECT_EQ(shared.count, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace tessary::platform
