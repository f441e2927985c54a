#pragma once

#include <chrono>
#include <thread>

namespace tessary::platform::testing {

// Polls `done` until it holds or `bound` has passed, and answers whether it held: for a
// condition that another process or thread brings about and no event of ours announces (a file
// appearing, a child's state in /proc). `done` runs once more at the deadline, so a condition
// met just then still counts.
template <class Predicate>
[[nodiscard]] bool waitUntil(Predicate&& done, std::chrono::milliseconds bound,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tessary::platform::testing
