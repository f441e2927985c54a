#include "host/PostProgress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/PosixEnv.h"

namespace tessary::host {
namespace {

std::string drain(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// A parent reads the lines while the post runs: one at the start, one per change (a tick that
// finds nothing new writes nothing), and the copies that end after the last tick.
TEST(PostProgressTest, ReportsEachChangeAsALineOnTheDescriptor) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
  platform::PosixEnv env;
  platform::ByteCounter counter;
  {
    PostProgress progress(env, counter, 100, nullptr, false, pipeFds[1]);
    counter.copied(40);
    progress.update();
    progress.update();
    counter.copied(60);
    progress.finish();
  }
  ::close(pipeFds[1]);
  EXPECT_EQ(drain(pipeFds[0]), "0 100\n40 100\n100 100\n");
  ::close(pipeFds[0]);
}

// The reader going away mid-post must not end the program with SIGPIPE.
TEST(PostProgressTest, AReaderThatHasGoneIsNoFault) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[0]);
  platform::PosixEnv env;
  platform::ByteCounter counter;
  PostProgress progress(env, counter, 10, nullptr, false, pipeFds[1]);
  counter.copied(10);
  progress.update();
  progress.finish();
  ::close(pipeFds[1]);
}

}  // namespace
}  // namespace tessary::host
