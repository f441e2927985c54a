#include "host/service/ChildRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace tessary::service {
namespace {

using platform::FileDescriptor;
using ::testing::HasSubstr;

constexpr guint kPatienceSeconds = 30;

// The descriptor numbers open in this process, but for the one that reads them.
std::set<int> openDescriptors() {
  std::set<int> numbers;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr)
    return numbers;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.')
      numbers.insert(std::atoi(entry->d_name));
  }
  numbers.erase(::dirfd(folder));
  ::closedir(folder);
  return numbers;
}

// A file in memory holding `text`, read from its start; not close-on-exec.
FileDescriptor memoryFile(const std::string& text) {
  FileDescriptor fd(::memfd_create("child-run-test", 0));
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

struct Pipe {
  FileDescriptor read, write;
};

Pipe makePipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

ChildLaunch shell(const std::string& script) {
  return ChildLaunch{.program = "/bin/sh", .arguments = {"-c", script}};
}

class ServiceChildRun : public ::testing::Test {
 protected:
  // The main context and its wakeup descriptor exist before anything is counted.
  void SetUp() override { (void)g_main_context_iteration(nullptr, FALSE); }

  // Starts `launch`: false, with the reason in `failure`, when it could not be.
  bool start(ChildLaunch launch) {
    auto failed = startChild(std::move(launch), [this](ChildOutcome outcome) {
      EXPECT_FALSE(outcome_.has_value()) << "finished twice";
      outcome_ = std::move(outcome);
    });
    failure_ = failed.value_or("");
    return !failed;
  }

  // Runs the main loop until the child started has finished, for a bounded time.
  ChildOutcome finish() {
    bool late = false;
    const guint timeout = g_timeout_add_seconds(
        kPatienceSeconds,
        [](gpointer data) {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &late);
    while (!outcome_ && !late)
      g_main_context_iteration(nullptr, TRUE);
    if (!late)
      g_source_remove(timeout);
    EXPECT_TRUE(outcome_.has_value()) << "the child was not done in " << kPatienceSeconds << " s";
    return outcome_.value_or(ChildOutcome{});
  }

  ChildOutcome run(ChildLaunch launch) {
    EXPECT_TRUE(start(std::move(launch))) << failure_;
    return finish();
  }

  std::optional<ChildOutcome> outcome_;
  std::string failure_;
};

TEST_F(ServiceChildRun, HandsDownDescriptorsByNumberAndNothingElse) {
  // Two descriptors that swap numbers, so that each sits on the number the other is to get; one
  // to a number above them, past stray descriptors that are not close-on-exec and are no child's;
  // and a stray above them all.
  FileDescriptor first = memoryFile("first"), second = memoryFile("second"),
                 third = memoryFile("third"), strayBelow = memoryFile("stray");
  const int a = first.get(), b = second.get(), far = strayBelow.get() + 3;
  const FileDescriptor strayAbove(::fcntl(strayBelow.get(), F_DUPFD, far + 5));
  ASSERT_GT(strayAbove.get(), far);
  const std::set<int> before = openDescriptors();
  std::ostringstream script;
  for (const int number : {b, a, far})
    script << "cat /proc/$$/fd/" << number << "; echo; ";
  script << "ls /proc/$$/fd";
  ChildLaunch launch = shell(script.str());
  launch.fds = {{a, b}, {b, a}, {third.get(), far}};
  // An empty input: standard input is a pipe, whatever ours is.
  launch.input = "";
  const std::set<int> handed = {first.release(), second.release(), third.release()};

  const ChildOutcome outcome = run(std::move(launch));

  std::istringstream lines(outcome.output);
  std::string line;
  for (const char* expected : {"first", "second", "third"}) {
    std::getline(lines, line);
    EXPECT_EQ(line, expected);
  }
  std::set<int> inChild;
  while (lines >> line)
    inChild.insert(std::stoi(line));
  EXPECT_EQ(inChild, (std::set<int>{0, 1, 2, a, b, far})) << outcome.output;
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(outcome.exitStatus, 0);
  // What was handed down is closed here, and nothing of the run is left open.
  std::set<int> expectedAfter = before;
  for (const int fd : handed)
    expectedAfter.erase(fd);
  EXPECT_EQ(openDescriptors(), expectedAfter);
}

TEST_F(ServiceChildRun, AnInputLargerThanThePipeArrivesWholeWhileBothOutputsAreRead) {
  // The child echoes its input on both outputs as it reads: nothing arrives whole unless the
  // input is written and the outputs read at the same time.
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i)
    input += "line " + std::to_string(i) + "\n";
  ChildLaunch launch = shell("tee /dev/stderr");
  launch.input = input;
  const ChildOutcome outcome = run(std::move(launch));
  EXPECT_EQ(outcome.output.size(), input.size());
  EXPECT_TRUE(outcome.output == input);
  EXPECT_TRUE(outcome.errors == input);
  EXPECT_EQ(outcome.exitStatus, 0);
}

TEST_F(ServiceChildRun, AChildThatClosesItsOutputsEarlyIsWaitedForToItsExit) {
  Pipe go = makePipe(), closed = makePipe();
  ChildLaunch launch = shell("exec >&- 2>&-; echo closed >&4; read line <&3; exit 7");
  launch.fds = {{go.read.release(), 3}, {closed.write.release(), 4}};
  ASSERT_TRUE(start(std::move(launch))) << failure_;
  // Both outputs are closed once the child says so; the main loop sees that, and the child is
  // still running.
  pollfd said{closed.read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&said, 1, static_cast<int>(kPatienceSeconds) * 1000), 1);
  char word[16] = {};
  ASSERT_GT(::read(closed.read.get(), word, sizeof word - 1), 0);
  EXPECT_STREQ(word, "closed\n");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(outcome_.has_value());

  ASSERT_EQ(::write(go.write.get(), "go\n", 3), 3);
  const ChildOutcome outcome = finish();
  EXPECT_EQ(outcome.exitStatus, 7);
  EXPECT_EQ(outcome.output, "");
}

TEST_F(ServiceChildRun, TheExitStatusIsTheChildsOwnAndNoneForASignal) {
  const struct {
    const char* script;
    std::optional<int> status;
  } cases[] = {
      {"exit 0", 0},
      {"echo cancelled >&2; exit 3", 3},
      {"kill -TERM $$", std::nullopt},
  };
  for (const auto& c : cases) {
    outcome_.reset();
    EXPECT_EQ(run(shell(c.script)).exitStatus, c.status) << c.script;
  }
}

TEST_F(ServiceChildRun, TheEnvironmentIsOursWithTheChangesAndNoSignalIsIgnored) {
  ASSERT_EQ(::setenv("CHILD_RUN_REPLACED", "ours", 1), 0);
  ASSERT_EQ(::setenv("CHILD_RUN_REMOVED", "ours", 1), 0);
  ASSERT_EQ(::setenv("CHILD_RUN_KEPT", "ours", 1), 0);
  ChildLaunch launch = shell("env | grep ^CHILD_RUN_ | sort; grep ^SigIgn: /proc/$$/status");
  launch.environment = {{"CHILD_RUN_REPLACED", "theirs"},
                        {"CHILD_RUN_REMOVED", std::nullopt},
                        {"CHILD_RUN_ADDED", "new"}};
  const ChildOutcome outcome = run(std::move(launch));
  for (const char* name : {"CHILD_RUN_REPLACED", "CHILD_RUN_REMOVED", "CHILD_RUN_KEPT"})
    ::unsetenv(name);
  std::istringstream lines(outcome.output);
  std::string line;
  for (const char* expected :
       {"CHILD_RUN_ADDED=new", "CHILD_RUN_KEPT=ours", "CHILD_RUN_REPLACED=theirs"}) {
    std::getline(lines, line);
    EXPECT_EQ(line, expected);
  }
  // We ignore SIGPIPE (writes to a child that stopped reading); the child does not.
  std::getline(lines, line);
  ASSERT_THAT(line, ::testing::StartsWith("SigIgn:"));
  const unsigned long long ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << line;
}

TEST_F(ServiceChildRun, AProgramThatCannotBeRunIsAReasonAndItsDescriptorsAreClosed) {
  for (const char* program : {"/nonexistent/tessary-share", "no-such-program-anywhere"}) {
    Pipe handed = makePipe();
    ChildLaunch launch{.program = program, .fds = {{handed.write.release(), 3}}, .input = "note"};
    EXPECT_FALSE(start(std::move(launch))) << program;
    EXPECT_THAT(failure_, HasSubstr(program));
    EXPECT_THAT(failure_, HasSubstr("No such file or directory"));
    // The only write end is gone: the pipe is at its end.
    char byte = 0;
    EXPECT_EQ(::read(handed.read.get(), &byte, 1), 0) << program;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(outcome_.has_value());
}

}  // namespace
}  // namespace tessary::service
