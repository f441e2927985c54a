#include "platform/WriteAll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessary::platform {
namespace {

TEST(WriteAllTest, AFailedWriteSaysHowMuchGotThrough) {
  // A non-blocking pipe takes as much as it holds and then refuses with EAGAIN.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string text(static_cast<std::size_t>(capacity) * 2, 'x');
  const WriteResult result = writeFully(ends[1], text);
  EXPECT_EQ(result.written, static_cast<std::size_t>(capacity));
  EXPECT_EQ(result.error, EAGAIN);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(WriteAllTest, OutputToAReaderThatHasGoneIsDroppedWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  writeAll(ends[1], "nobody reads this\n");  // SIGPIPE would end the test program here
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the signal was left for later";
  ::close(ends[1]);
}

}  // namespace
}  // namespace tessary::platform
