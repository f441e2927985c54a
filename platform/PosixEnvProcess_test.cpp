/*
 * Checks how PosixEnv and the XDG folder functions behave where the outcome depends on the state
 * of the whole process: its streams, signals, variables and loaded images. The broken-pipe check
 * runs in child processes, since it replaces a standard stream and a SIGPIPE that got through
 * would end the test program; a child reports by its exit code alone. The folder checks run a
 * table of homes and variables through an Env that answers those two questions itself, so the
 * account running the tests has no influence.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/PosixEnv.h"

namespace tessary::platform {
namespace {

// In a child of its own: `stream` becomes a pipe whose reader has gone, with SIGPIPE at its
// default, which ends the process. Exits with 0 when the write failed quietly and left no
// SIGPIPE pending and the signal mask as it was.
[[noreturn]] void writeToABrokenPipe(int stream) {
  int ends[2];
  // Exit code 2 tells a failed set-up from a failed check, which gives 1.
  if (::pipe(ends) != 0)
    std::_Exit(2);
  ::close(ends[0]);
  ::dup2(ends[1], stream);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t before, after, pending;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PosixEnv env;
  if (stream == STDOUT_FILENO)
    env.writeToStandardOutput("nobody reads this\n");
  else
    env.writeToStandardError("nobody reads this\n");
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // A SIGPIPE raised while it was blocked would show up here, and would strike later if the mask
  // were opened.
  sigpending(&pending);
  const bool maskKept = sigismember(&before, SIGPIPE) == sigismember(&after, SIGPIPE);
  std::_Exit(maskKept && !sigismember(&pending, SIGPIPE) ? 0 : 1);
}

TEST(PosixEnvProcessTest, WritingToAPipeNobodyReadsFailsQuietly) {
  // The child executes the test program afresh instead of going on from a bare fork, so threads of
  // the parent cannot leave it with locks held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeToABrokenPipe(STDOUT_FILENO), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeToABrokenPipe(STDERR_FILENO), ::testing::ExitedWithCode(0), "");
}

// The environment of a test: a home folder and variables of its own.
class XdgEnv : public EnvWrapper {
 public:
  XdgEnv(Path home, std::map<std::string, std::string, std::less<>> variables)
      : EnvWrapper(Env::Default()), home_(std::move(home)), variables_(std::move(variables)) {}
  Path homeDirectory() override { return home_; }
  // Looks in the map alone: a variable set in the real environment but not listed here counts as
  // unset.
  std::optional<std::string> environmentVariable(std::string_view name) override {
    if (const auto found = variables_.find(name); found != variables_.end())
      return found->second;
    return std::nullopt;
  }

 private:
  Path home_;
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> variables_;
};

TEST(XdgBaseDirectoriesTest, RelativeValuesAreIgnoredAndARelativeHomeGivesNone) {
  struct Case {
    const char* what;
    Path home;
    std::map<std::string, std::string, std::less<>> variables;
    // An empty path stands for "no folder".
    Path data, config, state;
  };
  const Case cases[] = {
      {.what = "defaults",
       .home = "/home/alice",
       .variables = {},
       .data = "/home/alice/.local/share",
       .config = "/home/alice/.config",
       .state = "/home/alice/.local/state"},
      {.what = "absolute values",
       .home = "/home/alice",
       .variables = {{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       .data = "/d",
       .config = "/c",
       .state = "/s"},
      {.what = "relative and empty values",
       .home = "/home/alice",
       .variables = {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "./s"}},
       .data = "/home/alice/.local/share",
       .config = "/home/alice/.config",
       .state = "/home/alice/.local/state"},
      {.what = "relative home",
       .home = "alice",
       .variables = {},
       .data = {},
       .config = {},
       .state = {}},
      {.what = "no home", .home = {}, .variables = {}, .data = {}, .config = {}, .state = {}},
      {.what = "relative home, absolute values",
       .home = "alice",
       .variables = {{"XDG_DATA_HOME", "/d"}},
       .data = "/d",
       .config = {},
       .state = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XdgEnv env(c.home, c.variables);
    EXPECT_EQ(xdgDataHome(env), c.data);
    EXPECT_EQ(xdgConfigHome(env), c.config);
    EXPECT_EQ(xdgStateHome(env), c.state);
  }
  XdgEnv relative("alice", {});
  EXPECT_FALSE(applicationGroupContainer(relative, "group").has_value());
  // A relative "alice" would resolve against the working directory, so a folder of that name there
  // would mean the lookup had created it.
  EXPECT_FALSE(std::filesystem::exists("alice"));
}

TEST(PosixEnvProcessTest, ImageContainingTellsTheProgramFromALibrary) {
  PosixEnv env;
  const auto program = env.imageContaining(reinterpret_cast<const void*>(&writeToABrokenPipe));
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->isMainProgram);
  EXPECT_EQ(program->name, env.processName());
  // The C library's own FILE object for standard output lies in its data.
  const auto library = env.imageContaining(stdout);
  ASSERT_TRUE(library.has_value());
  EXPECT_FALSE(library->isMainProgram);
  // A search from position 0 can match only at the start, so "libc.so.6" passes whatever follows
  // the prefix.
  EXPECT_EQ(library->name.rfind("libc.so", 0), 0u) << library->name;
  EXPECT_FALSE(env.imageContaining(nullptr).has_value());
}

}  // namespace
}  // namespace tessary::platform
