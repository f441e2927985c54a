// A program of its own: the global logger must not exist before the first test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "log/ZkLog.h"
#include "log/ZkLogger.h"

namespace tessary::log {
namespace {

using ::testing::HasSubstr;

TEST(GlobalLoggerTest, FirstUseFromManyThreadsRegistersTheSharedFacilityOnce) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const ZkLogger*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &log();
      log().emit(ZkLogLevel_info, "ShareExtension: hello from thread " + std::to_string(i));
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(log().handler(), ZkLogHub::shared());
  EXPECT_FALSE(log().context().has_value());

  const auto handlers = ZkLogHub::shared()->handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0], ZkLog::sharedObject());

  // Every record reached the shared facility's file, labelled with this source file's folder.
  const auto data = ZkLog::sharedObject()->dataOfCurrentLogFile();
  ASSERT_TRUE(data.has_value());
  for (int i = 0; i < kThreads; ++i)
    EXPECT_THAT(*data, HasSubstr("[log] ShareExtension: hello from thread " + std::to_string(i)));
}

}  // namespace
}  // namespace tessary::log
