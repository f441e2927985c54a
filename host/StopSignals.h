#pragma once

// A post asked to stop by a signal while it stores: SIGTERM (a job that is killed, such as
// Purpose's when the application that shared goes away), SIGINT (Ctrl+C on the terminal) or
// SIGHUP (the terminal closed). Before its manifest is written the package is not finished and
// the main application never sees it: the copies stop, the package's folder goes, and the program
// ends as that signal would have ended it. Once the manifest is written the post goes on to its
// end, as if no signal had come.

#include <signal.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "platform/Env.h"

namespace tessary::host {

// How long the copies of a stopped post are given to stop at their next piece. A read that hangs
// (an NFS server gone away) never gets there: what can be removed is removed without it.
inline constexpr std::chrono::milliseconds kCopyStopPatience{2000};

// Catches SIGTERM, SIGINT and SIGHUP while it lives, on whatever thread they arrive; the handler
// only records the first one. The actions found are put back when it ends. The terminal sheet's
// own SIGINT handler must not be installed meanwhile. Main thread.
class StopSignals {
 public:
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first of them caught since it began, or 0.
  int caught() const;

 private:
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::array<bool, kSignals.size()> installed_{};
};

// What stopping an unfinished post did to its package.
struct StoppedPost {
  // The copies had all stopped within the patience.
  bool copiesStopped = false;
  // The folder made for the package, when one was made.
  std::optional<platform::Path> folder;
  // Why it, or part of it, is still there.
  std::optional<platform::Error> removalError;
};

// Stops the post whose copies go through `postEnv`, once postEnv.stop() has closed its gate:
// waits up to `patience` for the copies under way, then removes the folder the post made (the
// one postEnv made, never one computed), whatever the copies did. Main thread.
StoppedPost removeUnfinishedPackage(platform::CopyReportingEnv& postEnv,
                                    std::chrono::milliseconds patience = kCopyStopPatience);

// The line on standard error that tells the user the post was stopped by `signal`.
std::string stoppedPostLine(int signal, const StoppedPost& stopped);

// Ends the process as `signal` would have, its default action taken now: the parent sees a child
// killed by it (a shell that runs a loop of us stops at Ctrl+C, as it must).
[[noreturn]] void endAsKilledBy(int signal);

}  // namespace tessary::host
