#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tessary::platform {
namespace {

TEST(NotificationCenterTest, DeliversByNameInOrderUntilRemoved) {
  NotificationCenter center;
  std::vector<std::string> calls;
  int first = 0, second = 0;
  center.addObserver(&first, "Ping", [&] { calls.push_back("first"); });
  center.addObserver(&second, "Ping", [&] { calls.push_back("second"); });
  center.addObserver(&second, "Other", [&] { calls.push_back("other"); });
  center.post("Ping");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  center.removeObserver(&second);  // all of its registrations
  calls.clear();
  center.post("Ping");
  center.post("Other");
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
}

TEST(NotificationCenterTest, CallbackMayRemoveItselfAndAddOthers) {
  NotificationCenter center;
  int self = 0, late = 0;
  int calls = 0, lateCalls = 0;
  center.addObserver(&self, "Ping", [&] {
    ++calls;
    center.removeObserver(&self);
    center.addObserver(&late, "Ping", [&] { ++lateCalls; });
  });
  center.post("Ping");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lateCalls, 0);  // added during the post: from the next one on
  center.post("Ping");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lateCalls, 1);
}

// An observer that removes itself (in its destructor, say) while another thread is delivering to
// it must not be called once removeObserver() has returned.
TEST(NotificationCenterTest, RemovalWaitsForARunningCallback) {
  NotificationCenter center;
  int observer = 0;
  std::atomic<bool> inside{false}, finished{false}, removed{false}, calledAfterRemoval{false};
  center.addObserver(&observer, "Ping", [&] {
    inside = true;
    // Long enough that the removal below starts while this callback still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calledAfterRemoval = calledAfterRemoval || removed;
    finished = true;
  });
  std::thread poster([&] { center.post("Ping"); });
  while (!inside)
    std::this_thread::yield();
  center.removeObserver(&observer);
  EXPECT_TRUE(finished) << "removeObserver() returned while the callback was still running";
  removed = true;
  poster.join();
  EXPECT_FALSE(calledAfterRemoval);
  center.post("Ping");
  EXPECT_FALSE(calledAfterRemoval);
}

}  // namespace
}  // namespace tessary::platform
