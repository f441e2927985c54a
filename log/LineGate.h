#pragma once

#include <atomic>

namespace tessary::log {

// Lets one thread at a time through, spinning briefly before it sleeps: it guards one write of a
// log line, which is short, so a thread that arrives meanwhile is better off spinning than
// queueing to sleep in the write path.
class LineGate {
 public:
  void enter();
  void leave();

 private:
  std::atomic<int> state_{0};  // 0 open, 1 taken, 2 taken with sleepers
};

}  // namespace tessary::log
