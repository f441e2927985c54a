/*
 * Raises real signals in the test process to check what StopSignals records and restores, and lets
 * a child process die to check endAsKilledBy. Signal actions belong to the whole process, so the
 * tests that set one put SIG_DFL back at their end. The package tests raise nothing: they stop a
 * CopyReportingEnv while a copy hangs below it, call removeUnfinishedPackage, and check the
 * folder, the result and the line made from it.
 */
#include "host/StopSignals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tessary::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Global, as a handler is a plain function that gets nothing but the signal's number.
std::atomic<int> earlierHandlerCalls{0};
void earlierHandler(int) {
  earlierHandlerCalls.fetch_add(1);
}

// Returns void because ASSERT_EQ needs it; a failure leaves this helper, not the test that called
// it.
void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(signal, &action, nullptr), 0);
}

class StopSignalsTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalsTest, CaughtWhileItLivesAndTheEarlierHandlerIsBackAfter) {
  const int signal = GetParam();
  setHandler(signal, earlierHandler);
  earlierHandlerCalls = 0;
  {
    StopSignals signals;
    EXPECT_EQ(signals.caught(), 0);
    ::raise(signal);
    // raise() returns after the handler has run, so no wait is needed.
    EXPECT_EQ(signals.caught(), signal);
    // The first one is the one that counts.
    ::raise(signal == SIGTERM ? SIGINT : SIGTERM);
    // The handler stores a signal only over 0. With SIGHUP first, the SIGTERM that follows finds
    // the slot taken.
    EXPECT_EQ(signals.caught(), signal);
  }
  EXPECT_EQ(earlierHandlerCalls.load(), 0);
  ::raise(signal);
  EXPECT_EQ(earlierHandlerCalls.load(), 1);
  setHandler(signal, SIG_DFL);
}

// nohup, or a shell's job started with "&", leaves a signal ignored: it must stay so.
TEST_P(StopSignalsTest, ASignalIgnoredFromTheStartStaysIgnored) {
  const int signal = GetParam();
  setHandler(signal, SIG_IGN);
  {
    StopSignals signals;
    ::raise(signal);
    // The constructor skips an ignored signal, so its handler never sees this one.
    EXPECT_EQ(signals.caught(), 0);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  setHandler(signal, SIG_DFL);
}

// The parent sees the child killed by the signal, even from a thread that blocks it and with our
// handler still in place.
TEST_P(StopSignalsTest, EndsAsKilledByTheSignal) {
  // This style runs the test program afresh for the child instead of only forking it, so threads
  // of the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        StopSignals signals;
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        endAsKilledBy(signal);
      },
      ::testing::KilledBySignal(signal), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalsTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           // Gives "TERM", without "SIG", as the end of the test's name.
                           return std::string(::sigabbrev_np(row.param));
                         });

// Its copies go to a real folder; the one copy under way reports a piece, writes it, then hangs
// until the test lets it end.
class HangingCopy final : public platform::EnvWrapper {
 public:
  HangingCopy() : EnvWrapper(platform::Env::Default()) {}
  std::optional<platform::Error> copyFile(const platform::Path&,
                                          const platform::Path& to) override {
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // copy is announced.
    std::ofstream(to) << "part of it";
    platform::CopyProgressScope::current()->copied(10);
    underWay_.set_value();
    letGo_.get_future().wait();
    // Comes after TearDown lets go, with the env long stopped. This function returns no error
    // itself: the ECANCELED that TearDown expects comes from the reporting layer around it.
    platform::CopyProgressScope::current()->copied(10);
    return std::nullopt;
  }
  std::optional<platform::Error> removeItem(const platform::Path& path) override {
    if (refuseRemoval)
      return platform::Error::posix(EBUSY, "cannot remove \"" + path.string() + "\"");
    return EnvWrapper::removeItem(path);
  }
  void waitUntilUnderWay() { underWay_.get_future().wait(); }
  void letGo() { letGo_.set_value(); }

  bool refuseRemoval = false;

 private:
  // A promise can be set once and gives its future once, so an object serves a single copy.
  std::promise<void> underWay_;
  std::promise<void> letGo_;
};

class RemoveUnfinishedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made through env_, not target_: removeUnfinishedPackage removes the folder that env_ reports
    // as made.
    auto made = env_.makeItemReplacementDirectory();
    ASSERT_TRUE(made) << made.error().description();
    folder_ = *made;
    files_ = folder_ / "p.tessary-package" / "Files";
    fs::create_directories(files_);
    copy_ = std::async(std::launch::async,
                       [this] { return env_.copyFile("/nowhere/a.pdf", files_ / "a.pdf"); });
    // The copy must be running before the stop, or there would be none to outlast the patience.
    target_.waitUntilUnderWay();
    ASSERT_TRUE(env_.stop());
  }
  void TearDown() override {
    // Must come before copy_.get(), which would otherwise wait forever.
    target_.letGo();
    EXPECT_TRUE(copy_.get()->isPosix(ECANCELED));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Order matters: env_ refers to the two members above it, and copy_, declared last, is destroyed
  // first, while what its thread uses still lives.
  HangingCopy target_;
  platform::ByteCounter counter_;
  platform::CopyReportingEnv env_{target_, counter_};
  fs::path folder_;
  fs::path files_;
  std::future<std::optional<platform::Error>> copy_;
};

TEST_F(RemoveUnfinishedPackage, RemovesTheFolderWhenACopyNeverStops) {
  const auto before = std::chrono::steady_clock::now();
  // The copy cannot end before TearDown, so the full 100 ms pass; the folder is removed all the
  // same.
  const StoppedPost stopped = removeUnfinishedPackage(env_, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_FALSE(stopped.copiesStopped);
  EXPECT_EQ(stopped.folder, folder_);
  EXPECT_FALSE(stopped.removalError.has_value());
  EXPECT_FALSE(fs::exists(folder_)) << "the unfinished package stayed";
  EXPECT_EQ(stoppedPostLine(SIGTERM, stopped),
            "tessary-share: stopped by SIGTERM: nothing was handed over\n");
}

TEST_F(RemoveUnfinishedPackage, SaysWhatStayedWhenTheFolderCannotBeRemoved) {
  // The folder stays, so the check for one already gone does not clear the error.
  target_.refuseRemoval = true;
  const StoppedPost stopped = removeUnfinishedPackage(env_, 10ms);
  ASSERT_TRUE(stopped.removalError.has_value());
  const std::string line = stoppedPostLine(SIGHUP, stopped);
  EXPECT_THAT(line, HasSubstr("stopped by SIGHUP"));
  EXPECT_THAT(line, HasSubstr("not removed"));
  EXPECT_THAT(line, HasSubstr(folder_.string()));
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

}  // namespace
}  // namespace tessary::host
