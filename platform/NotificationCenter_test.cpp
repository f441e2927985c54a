#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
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

// Whether thread `tid` of this process is asleep, as one waiting for a lock is.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// An observer that removes itself (in its destructor, say) while another thread is delivering to
// it must not be called once removeObserver() has returned.
TEST(NotificationCenterTest, RemovalWaitsForARunningCallback) {
  NotificationCenter center;
  int observer = 0;
  const pid_t remover = ::gettid();
  std::atomic<bool> inside{false}, removing{false}, finished{false}, removed{false},
      calledAfterRemoval{false};
  center.addObserver(&observer, "Ping", [&] {
    inside = true;
    // The callback lasts until the removal waits for it (its thread asleep on the lock), or has
    // returned without waiting. Correct or not, the bound only ends a removal that never comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!removed && !(removing && asleep(remover)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    calledAfterRemoval = calledAfterRemoval || removed;
    finished = true;
  });
  std::thread poster([&] { center.post("Ping"); });
  while (!inside)
    std::this_thread::yield();
  removing = true;
  center.removeObserver(&observer);
  const bool finishedFirst = finished;
  removed = true;
  poster.join();
  EXPECT_TRUE(finishedFirst) << "removeObserver() returned while the callback was still running";
  EXPECT_FALSE(calledAfterRemoval);
  center.post("Ping");
  EXPECT_FALSE(calledAfterRemoval);
}

}  // namespace
}  // namespace tessary::platform
