#pragma once

// How far a post's storing has come, for whoever watches it: the copies the controller makes
// count their bytes into one counter, which the host reads while the post runs and shows in the
// desktop sheet or, on a terminal, as a progress line.

#include <cstdint>
#include <optional>

#include "host/ComposeSheet.h"
#include "host/notify/ProgressLine.h"
#include "platform/Env.h"

namespace tessary::host {

// Shows `counter` of `total` bytes on `sheet` (when there is one) and, with `terminalLine`, on
// standard error through `env`. With `reportFd`, each change is also written there as a line
// "STORED TOTAL\n", starting with "0 TOTAL", for a parent that shows the progress itself; a
// reader that has gone costs nothing. Main thread; the counter may grow on any thread meanwhile.
class PostProgress {
 public:
  PostProgress(platform::Env& env, const platform::ByteCounter& counter, std::uint64_t total,
               ComposeSheet* sheet, bool terminalLine, std::optional<int> reportFd = {});

  // Shows what the counter says now.
  void update();

  // Clears the terminal line, so that what follows starts on a clean line.
  void finish();

 private:
  void report(std::uint64_t stored);

  const platform::ByteCounter& counter_;
  std::uint64_t total_;
  ComposeSheet* sheet_;
  std::uint64_t shown_ = 0;
  notify::StoringProgress line_;
  std::optional<int> reportFd_;
};

}  // namespace tessary::host
