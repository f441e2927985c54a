#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/PosixEnv.h"

namespace platform {
namespace {

// In a child of its own: `stream` becomes a pipe whose reader has gone, with SIGPIPE at its
// default, which ends the process. Exits with 0 when the write failed quietly and left no
// SIGPIPE pending and the signal mask as it was.
[[noreturn]] void writeToABrokenPipe(int stream) {
  int ends[2];
  if (::pipe(ends) != 0)
    std::_Exit(2);
  ::close(ends[0]);
  ::dup2(ends[1], stream);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t before, after, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PosixEnv env;
  if (stream == STDOUT_FILENO)
    env.writeToStandardOutput("nobody reads this\n");
  else
    env.writeToStandardError("nobody reads this\n");
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  sigpending(&pending);
  const bool maskKept = sigismember(&before, SIGPIPE) == sigismember(&after, SIGPIPE);
  std::_Exit(maskKept && !sigismember(&pending, SIGPIPE) ? 0 : 1);
}

TEST(PosixEnvProcessTest, WritingToAPipeNobodyReadsFailsQuietly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeToABrokenPipe(STDOUT_FILENO), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeToABrokenPipe(STDERR_FILENO), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
