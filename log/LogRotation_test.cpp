/*
 * Runs log objects against real files in a scratch folder and checks what rotation leaves behind:
 * contents, locations, modes and symbolic links. Creating a log object performs the rotation, so
 * each test prepares the folder, bundle or planted link first and calls makeLog() afterwards. The
 * fixture's `env` counts appends and syncs and can be told to fail moves or removals, which lets a
 * test see whether a file was touched at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log/ZkLog.h"
#include "log/testing/LogFacilityTest.h"

namespace tessary::log {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class LogFilesTest : public testing::LogFacilityTest {};

// Each object stands for one run of the process.
TEST_F(LogFilesTest, EachObjectRotatesTheFilesOfTheRunBefore) {
  auto first = makeLog();
  EXPECT_EQ(first->currentLogFilePath()->path(), folder / kCurrentLogName);
  // An empty string means the file exists without content, while no value means there is no file,
  // as for the previous log on a first run.
  EXPECT_EQ(first->dataOfCurrentLogFile(), std::optional<std::string>(""));
  EXPECT_FALSE(first->dataOfPreviousLogFile().has_value());
  logInfo(*first, "run one");
  first->shutdown();
  // Taken after shutdown and before the next object rotates, so it is the complete text that must
  // reappear as the previous log.
  const std::string runOne = *first->dataOfCurrentLogFile();

  auto second = makeLog();
  EXPECT_EQ(second->dataOfPreviousLogFile(), runOne);
  EXPECT_EQ(second->dataOfCurrentLogFile(), std::optional<std::string>(""));
  logInfo(*second, "run two");

  // A later object rotates while `second` is still open: its lines follow its file, which is
  // now the previous one, and the first run's file is gone.
  auto third = makeLog();
  logInfo(*second, "run two, late");
  logInfo(*third, "run three");
  const std::string previous = *third->dataOfPreviousLogFile();
  EXPECT_THAT(previous, HasSubstr("run two"));
  EXPECT_THAT(previous, HasSubstr("run two, late"));
  EXPECT_THAT(previous, Not(HasSubstr("run one")));
  EXPECT_THAT(*third->dataOfCurrentLogFile(), Not(HasSubstr("run two")));
  EXPECT_THAT(*third->dataOfCurrentLogFile(), HasSubstr("run three"));
}

TEST_F(LogFilesTest, ReadingTheCurrentFileSyncsItFirst) {
  auto log = makeLog();
  logInfo(*log, "pending");
  // Compared as a difference, because creating the log and writing the line may have synced
  // already.
  const int before = env.files.syncs;
  EXPECT_THAT(*log->dataOfCurrentLogFile(), HasSubstr("pending"));
  EXPECT_EQ(env.files.syncs, before + 1);
  log->dataOfPreviousLogFile();
  // The count stands still here: reading the previous file costs no sync, unlike reading the
  // current one.
  EXPECT_EQ(env.files.syncs, before + 1);
}

TEST_F(LogFilesTest, BundleWithoutIdentifierUsesTheBaseNameApp) {
  platform::setMainBundle(applicationBundle(std::nullopt));
  auto log = makeLog();
  EXPECT_EQ(log->pathOfCurrentLogFile().path(), folder / "app.log");
  EXPECT_EQ(log->pathOfPreviousLogFile().path(), folder / "app-prev.log");
  EXPECT_TRUE(std::filesystem::exists(folder / "app.log"));
}

TEST_F(LogFilesTest, WithoutFolderTheNamesAreRelativeToTheCurrentDirectory) {
  clearLogFolderPath();
  // With a regular file where the data directory should be, no folder can be created beneath it,
  // so the log ends up without one. The ASSERT_FALSE checks that writing reported no error.
  ASSERT_FALSE(env.writeFile(scratch / "not-a-folder", ""));
  env.variables["XDG_DATA_HOME"] = (scratch / "not-a-folder").string();
  platform::setMainBundle(applicationBundle("a.b.ShareExtension"));
  auto log = makeLog();
  EXPECT_FALSE(log->hasLogFile());
  EXPECT_FALSE(log->currentLogFilePath().has_value());
  EXPECT_EQ(env.files.appends + env.files.syncs, 0);
  // The two accessors differ: currentLogFilePath() is empty without an open file, whereas
  // pathOfCurrentLogFile() still says where the file would lie.
  EXPECT_EQ(log->pathOfCurrentLogFile().path(),
            std::filesystem::current_path() / "a_b_ShareExtension.log");
  EXPECT_EQ(log->pathOfPreviousLogFile().path(),
            std::filesystem::current_path() / "a_b_ShareExtension-prev.log");
  EXPECT_FALSE(log->dataOfCurrentLogFile().has_value());
}

TEST_F(LogFilesTest, NewFolderMovesTheLocationsButNotAnOpenFile) {
  auto log = makeLog();
  const platform::Path other = scratch / "Other";
  ZkLog::setLogFolderPath(platform::URL::fileURL(other), env);
  EXPECT_EQ(log->pathOfCurrentLogFile().path(), other / kCurrentLogName);
  logInfo(*log, "still in the old folder");
  EXPECT_THAT(currentLog(), HasSubstr("still in the old folder"));
  // The read goes to the new location, where nothing exists yet, although this object keeps
  // writing to its open file in the old folder.
  EXPECT_FALSE(log->dataOfCurrentLogFile().has_value());

  auto next = makeLog();
  EXPECT_EQ(next->currentLogFilePath()->path(), other / kCurrentLogName);
  // The first rotation in the new folder finds nothing to move, and the line logged in the old
  // folder does not follow.
  EXPECT_THAT(*next->dataOfCurrentLogFile(), IsEmpty());
}

// A symbolic link planted where the current log file goes must never lead the log into another
// file of the user's, whether or not the rotation can move it away.
TEST_F(LogFilesTest, SymbolicLinkInPlaceOfTheLogIsNeverFollowed) {
  struct Case {
    const char* what;
    bool failMoves, failRemovals;
    bool logFile;
  };
  const Case cases[] = {
      {.what = "rotation moves the link away",
       .failMoves = false,
       .failRemovals = false,
       .logFile = true},
      {.what = "the link cannot be moved and is removed",
       .failMoves = true,
       .failRemovals = false,
       .logFile = true},
      {.what = "the link can be neither moved nor removed",
       .failMoves = true,
       .failRemovals = true,
       .logFile = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Path victim = scratch / "notes.txt";
    ASSERT_FALSE(env.writeFile(victim, "the user's own text\n"));
    // The link is planted before makeLog(), so the folder has to exist by now; on later rounds it
    // already does.
    ASSERT_FALSE(env.createDirectory(folder, true));
    // create_symlink() throws if the name is taken, and the round before leaves a log file there.
    // remove() deletes a link itself, not its target.
    std::filesystem::remove(folder / kCurrentLogName);
    std::filesystem::create_symlink(victim, folder / kCurrentLogName);
    env.failMoves = c.failMoves;
    env.failRemovals = c.failRemovals;
    auto log = makeLog();
    // The failures cover only the rotation inside makeLog(); clearing them here keeps them out of
    // logging, shutdown and the next round's setup.
    env.failMoves = false;
    env.failRemovals = false;
    logInfo(*log, "a line for the log");
    log->shutdown();
    EXPECT_EQ(readFile(victim), "the user's own text\n");
    if (c.logFile) {
      EXPECT_FALSE(std::filesystem::is_symlink(folder / kCurrentLogName));
      EXPECT_THAT(currentLog(), HasSubstr("a line for the log"));
    } else {
      // When the link stays put, the log must go without a file: the link is untouched and the
      // line is appended nowhere.
      EXPECT_TRUE(std::filesystem::is_symlink(folder / kCurrentLogName));
      EXPECT_EQ(env.files.appends, 0);
    }
    // The two earlier rounds do append, so without this reset the zero expected in the last round
    // would count their lines.
    env.files.appends = 0;
  }
}

// The rotation makes way at the previous place too: a link planted there is replaced by the
// run's file, and the file it points to is neither emptied, nor written, nor removed.
TEST_F(LogFilesTest, SymbolicLinkInPlaceOfThePreviousLogIsNeverFollowed) {
  auto first = makeLog();
  logInfo(*first, "run one");
  first->shutdown();
  const std::string runOne = currentLog();
  const platform::Path victim = scratch / "notes.txt";
  ASSERT_FALSE(env.writeFile(victim, "the user's own text\n"));
  // Only one run has happened, so no previous log exists yet and the name is free for the link.
  std::filesystem::create_symlink(victim, folder / kPreviousLogName);

  auto second = makeLog();
  logInfo(*second, "run two");
  second->shutdown();
  EXPECT_EQ(readFile(victim), "the user's own text\n");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / kPreviousLogName));
  // Comparing the whole text shows that the first run's file itself was moved into place, not
  // written through the link.
  EXPECT_EQ(readFile(folder / kPreviousLogName), runOne);
  EXPECT_THAT(currentLog(), HasSubstr("run two"));
}

TEST_F(LogFilesTest, OnlyTheUserMayReadTheLogs) {
  clearLogFolderPath();
  // Three levels that do not exist yet, so the modes of the intermediate folders are checked along
  // with the innermost one.
  const platform::Path nested = scratch / "made" / "for" / "logs";
  ZkLog::setLogFolderPath(platform::URL::fileURL(nested), env);
  auto log = makeLog();
  logInfo(*log, "private");
  auto second = makeLog();  // the first file becomes the previous one
  const auto mode = [](const platform::Path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // st_mode also carries the file type; the mask leaves the permission bits, so a directory's
    // 040700 becomes 0700.
    return status.st_mode & 0777;
  };
  for (const platform::Path& made : {scratch / "made", scratch / "made" / "for", nested})
    EXPECT_EQ(mode(made), 0700u) << made;
  EXPECT_EQ(mode(nested / kCurrentLogName), 0600u);
  // This file was created as the current one and then moved, so it shows that rotation keeps the
  // restricted mode.
  EXPECT_EQ(mode(nested / kPreviousLogName), 0600u);
}

}  // namespace
}  // namespace tessary::log
