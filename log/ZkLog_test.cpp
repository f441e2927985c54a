/*
 * Exercises log objects from set-up to process exit, judging them by the text in the log files,
 * the captured standard error and the append, sync and close counts of the fixture's environment.
 * Objects usually come from makeLog(), so settings and folder changes have to be in place before
 * that call. Tests that replace the process-wide shared object keep the old one and put it back at
 * the end, because that slot outlives a single test. The two exit tests run their statements in
 * child processes, since the syncs they check happen during std::exit.
 */
#include "log/ZkLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "log/testing/LogFacilityTest.h"
#include "platform/NotificationCenter.h"

namespace tessary::log {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Adds nothing to the fixture; it gives these tests a suite name of their own. Googletest builds a
// new fixture object for each test.
class ZkLogTest : public testing::LogFacilityTest {};

TEST_F(ZkLogTest, SettingsDecideLevelDebugAndDestinations) {
  struct Case {
    bool logVerbose, debug;
    ZkLogLevel expectedLevel;
    bool expectedDebug;
  };
  // Debug by itself raises the level to all, so LogVerbose makes a difference only while Debug is
  // off.
  const Case cases[] = {
      {false, false, ZkLogLevel_info, false},
      {true, false, ZkLogLevel_all, false},
      {false, true, ZkLogLevel_all, true},
      {true, true, ZkLogLevel_all, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "LogVerbose " << c.logVerbose << ", Debug " << c.debug);
    defaults.setOverride("LogVerbose", c.logVerbose);
    defaults.setOverride("Debug", c.debug);
    // Output from the previous case must go, or the IsEmpty check below could see lines that an
    // earlier object printed.
    env.clearOutput();
    auto log = makeLog();
    EXPECT_EQ(log->level(), c.expectedLevel);
    EXPECT_EQ(log->debug(), c.expectedDebug);

    logInfo(*log, "info record");
    // The timer level is 63: above the info threshold of 31, so that record is dropped, but within
    // 255, so the all threshold writes it.
    logInfo(*log, "timer record", ZkLogLevel_timer);
    const std::string file = currentLog();
    EXPECT_THAT(file, HasSubstr("info record"));
    if (c.expectedLevel == ZkLogLevel_all)
      EXPECT_THAT(file, HasSubstr("timer record"));
    else
      EXPECT_THAT(file, Not(HasSubstr("timer record")));
    if (c.expectedDebug)
      EXPECT_THAT(env.standardError(), HasSubstr("info record"));
    else
      EXPECT_THAT(env.standardError(), IsEmpty());
  }
}

TEST_F(ZkLogTest, SettingsAreReadOnceAtSetUp) {
  auto log = makeLog();
  // Set after the object exists. Had the object read it, debug() would be true and the level all,
  // as in the table of the test above.
  defaults.setOverride("Debug", true);
  EXPECT_FALSE(log->debug());
  EXPECT_EQ(log->level(), ZkLogLevel_info);
}

// An object whose folder cannot be made has no log file; nothing it is asked to do fails.
TEST_F(ZkLogTest, ObjectWithoutLogFileIgnoresFileOperations) {
  // A regular file now stands where a parent directory is needed, so the Logs folder below it
  // cannot be created.
  ASSERT_FALSE(env.writeFile(scratch / "plain-file", "x"));
  ZkLog::setLogFolderPath(platform::URL::fileURL(scratch / "plain-file" / "Logs"), env);
  auto log = makeLog();
  EXPECT_FALSE(log->hasLogFile());
  // The path is still reported without a file behind it: it tells where the log would be.
  ASSERT_TRUE(log->currentLogFilePath().has_value());
  EXPECT_EQ(log->currentLogFilePath()->path(), scratch / "plain-file" / "Logs" / kCurrentLogName);

  env.clearOutput();
  logInfo(*log, "nowhere");
  log->flush();
  log->applicationWillTerminate();
  log->shutdown();
  log->shutdown();
  EXPECT_EQ(env.files.appends, 0);
  EXPECT_EQ(env.files.syncs, 0);
  EXPECT_THAT(env.standardError(), IsEmpty());
}

TEST_F(ZkLogTest, ShutdownSyncsClosesOnceAndLeavesTheScreen) {
  auto log = makeLog();
  // Turns on the copy to standard error, which gives the record logged after shutdown a
  // destination that can be observed.
  log->setDebug(true);
  logInfo(*log, "before");
  log->shutdown();
  EXPECT_EQ(env.files.syncs, 1);
  EXPECT_EQ(env.files.closes, 1);
  EXPECT_FALSE(log->hasLogFile());

  // A repeated shutdown must leave both counts at one.
  log->shutdown();
  EXPECT_EQ(env.files.syncs, 1);
  EXPECT_EQ(env.files.closes, 1);

  env.clearOutput();
  logInfo(*log, "after");
  EXPECT_THAT(env.standardError(), HasSubstr("after"));
  ASSERT_TRUE(log->currentLogFilePath().has_value());
  EXPECT_EQ(log->currentLogFilePath()->path(), folder / kCurrentLogName);
  // The closed file can still be read back through the object, and it ends with what was written
  // before shutdown.
  const auto data = log->dataOfCurrentLogFile();
  ASSERT_TRUE(data.has_value());
  EXPECT_THAT(*data, HasSubstr("before"));
  EXPECT_THAT(*data, Not(HasSubstr("after")));

  // With the file closed and debug off, a record has no destination left and is dropped silently.
  log->setDebug(false);
  env.clearOutput();
  logInfo(*log, "lost");
  EXPECT_THAT(env.standardError(), IsEmpty());
}

TEST_F(ZkLogTest, FlushThroughTheHubSyncsAndKeepsTheFileOpen) {
  auto log = makeLog();
  ZkLogHub hub;
  hub.addHandler(log);
  // Reaches the object through ZkLogHub::flush(), which calls flush() on each handler in its list.
  hub.flush();
  EXPECT_EQ(env.files.syncs, 1);
  logInfo(*log, "still open");
  EXPECT_THAT(currentLog(), HasSubstr("still open"));
  EXPECT_EQ(env.files.closes, 0);
}

TEST_F(ZkLogTest, TerminationNotificationSyncsUntilTheObjectIsGone) {
  auto& center = platform::NotificationCenter::defaultCenter();
  auto log = makeLog();
  center.post(platform::kApplicationWillTerminateNotification);
  EXPECT_EQ(env.files.syncs, 1);
  logInfo(*log, "still written after the notification");
  EXPECT_THAT(currentLog(), HasSubstr("still written"));

  log.reset();  // end of life: sync and close
  EXPECT_EQ(env.files.syncs, 2);
  EXPECT_EQ(env.files.closes, 1);
  // The object is gone by now, so the count staying at two shows that its end also ended its
  // reaction to the notification.
  center.post(platform::kApplicationWillTerminateNotification);
  EXPECT_EQ(env.files.syncs, 2);
}

// The shared object is never destroyed, so the file must be synchronized when the process exits
// normally without the host posting the notification.
TEST_F(ZkLogTest, ExitSyncsTheFilesOfLiveObjects) {
  // The threadsafe style starts the test binary anew for the child instead of continuing in a
  // forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        env.files.reportSyncs = true;
        // Never destroyed, as the shared object is, and reachable from a static.
        static const auto* const survivor = new std::shared_ptr<ZkLog>(makeLog());
        logInfo(**survivor, "last words");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "sync");
}

// A host that posts the will-terminate notification has synced the file already; the exit hook
// syncs again only what was written after it.
TEST_F(ZkLogTest, ExitAfterTheTerminationNotificationSyncsOnlyNewLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool lineAfterNotification;
    const char* syncsReported;
  };
  // The anchors make the pattern cover the child's whole standard error. Without them, the
  // one-sync pattern would also match output that holds two.
  for (const Case& c : {Case{.lineAfterNotification = false, .syncsReported = "^sync\n$"},
                        Case{.lineAfterNotification = true, .syncsReported = "^sync\nsync\n$"}}) {
    // Each pass gets a child process of its own, so the function-local static is initialized
    // afresh for each case. Sync reporting starts only just before the notification, which keeps
    // earlier syncs out of the matched text.
    EXPECT_EXIT(
        {
          static const auto* const survivor = new std::shared_ptr<ZkLog>(makeLog());
          logInfo(**survivor, "last words");
          env.files.reportSyncs = true;
          platform::NotificationCenter::defaultCenter().post(
              platform::kApplicationWillTerminateNotification);
          if (c.lineAfterNotification)
            logInfo(**survivor, "after the notification");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.syncsReported)
        << "line after the notification: " << c.lineAfterNotification;
  }
}

TEST_F(ZkLogTest, SharedObjectIsCreatedOnceUnderConcurrentFirstReads) {
  // Holding the old object also keeps its address from being reused, so the later comparison with
  // the new object is meaningful.
  const auto saved = ZkLog::sharedObject();
  ZkLog::setSharedObject(nullptr);  // the next read creates a new one

  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that their first reads overlap as closely
  // as possible.
  std::barrier start(kThreads);
  // Sized in advance: each thread assigns only its own element, so no lock is needed, and the
  // joins come before the elements are read.
  std::vector<std::shared_ptr<ZkLog>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = ZkLog::sharedObject();
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_NE(seen[0], saved);
  // Shared pointers are ordered by address, so a set of size one means that all eight threads
  // received the same object.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  ZkLog::setSharedObject(saved);
}

TEST_F(ZkLogTest, WritingTheSharedObjectLeavesTheOutgoingFileOpen) {
  const auto saved = ZkLog::sharedObject();
  auto outgoing = makeLog();
  ZkLog::setSharedObject(outgoing);
  EXPECT_EQ(ZkLog::sharedObject(), outgoing);
  // The replacement is passed as a temporary, leaving the shared slot as its owner, while the
  // local pointer keeps the outgoing object alive.
  ZkLog::setSharedObject(makeLog());
  EXPECT_TRUE(outgoing->hasLogFile());
  EXPECT_EQ(env.files.closes, 0);
  ZkLog::setSharedObject(saved);  // releases the replacement, which closes its file
  EXPECT_EQ(env.files.closes, 1);
  // Drops the local reference, the last one, so the object is destroyed and its file becomes the
  // second close.
  outgoing.reset();
  EXPECT_EQ(env.files.closes, 2);
}

TEST_F(ZkLogTest, ReinitClosesTheOutgoingObjectAndRotates) {
  const auto saved = ZkLog::sharedObject();
  ZkLog::setSharedObject(makeLog());
  // This reference keeps the object alive past reinit, so the close counted below comes from
  // reinit itself and not from destruction.
  const auto outgoing = ZkLog::sharedObject();
  ZkLogHub hub;
  hub.addHandler(outgoing);
  logInfo(*outgoing, "first object");

  ZkLog::reinitSharedObject();
  const auto incoming = ZkLog::sharedObject();
  EXPECT_NE(incoming, outgoing);
  EXPECT_FALSE(outgoing->hasLogFile());
  EXPECT_TRUE(incoming->hasLogFile());
  EXPECT_EQ(env.files.closes, 1);

  // The hub still delivers to the outgoing object, which writes no file lines any more.
  hub.log(ZkLogLevel_info, "/a/b/c", "f()", 1, std::nullopt, "through the old hub entry", {});
  // Only the outgoing object is in this hub, so the incoming object's new file stays empty.
  EXPECT_THAT(currentLog(), IsEmpty());
  // Setting up the incoming object moved the outgoing file to the previous name, with its contents
  // kept.
  EXPECT_THAT(readFile(folder / kPreviousLogName), HasSubstr("first object"));
  EXPECT_THAT(readFile(folder / kPreviousLogName), Not(HasSubstr("old hub entry")));
  ZkLog::setSharedObject(saved);
}

// The new object of reinit and reset is made with the process's Env; this checks only where it
// logs.
TEST_F(ZkLogTest, ResetForgetsTheFolderThatWasSet) {
  const auto saved = ZkLog::sharedObject();
  ZkLog::setSharedObject(makeLog());
  ZkLog::resetSharedObject();
  const auto incoming = ZkLog::sharedObject();
  ASSERT_TRUE(incoming->currentLogFilePath().has_value());
  // The default location is built from the state directory, Logs, the process name and the file
  // name, with no part of the test's own folder in it.
  const platform::Path expected = platform::xdgStateHome(platform::Env::Default()) / "Logs" /
                                  platform::Env::Default().processName() / kCurrentLogName;
  EXPECT_EQ(incoming->currentLogFilePath()->path(), expected);
  EXPECT_EQ(env.files.closes, 1);
  ZkLog::setSharedObject(saved);
}

TEST_F(ZkLogTest, ReinitBeforeFirstReadCreatesTheObjectFirst) {
  const auto saved = ZkLog::sharedObject();
  // Leaves reinit with no object to close, which is the case under test.
  ZkLog::setSharedObject(nullptr);
  ZkLog::reinitSharedObject();
  // Two objects were set up, so the first one's (empty) file is now the previous one.
  const auto incoming = ZkLog::sharedObject();
  ASSERT_NE(incoming, nullptr);
  // The expected value is an engaged optional, so the check also fails when there is no previous
  // data at all.
  EXPECT_EQ(incoming->dataOfPreviousLogFile(), std::optional<std::string>(""));
  ZkLog::setSharedObject(saved);
}

}  // namespace
}  // namespace tessary::log
