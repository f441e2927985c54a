/*
 * Drives folder resolution through log objects, with a test environment whose homes lie in a
 * scratch directory, and compares the folder answered, the text printed and the directories made.
 * The folder is remembered for the whole process, so a test must empty that slot before it can see
 * a first resolution; freshLog() does so after building an object, whose own set-up may already
 * have filled it. Bundle, variables and process name therefore have to be in place before
 * freshLog() is called.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log/ZkLog.h"
#include "log/testing/LogFacilityTest.h"

namespace tessary::log {
namespace {

using ::testing::IsEmpty;

// Folder resolution without a folder set before, in a home of the test's own.
class LogFolderTest : public testing::LogFacilityTest {
 protected:
  // The base set-up comes first, since scratch and env are used right after it. The process name
  // has a space so that the expected paths also show the cut to "Photo".
  void SetUp() override {
    LogFacilityTest::SetUp();
    clearLogFolderPath();
    stateHome = scratch / "state";
    dataHome = scratch / "data";
    env.variables["XDG_STATE_HOME"] = stateHome.string();
    env.variables["XDG_DATA_HOME"] = dataHome.string();
    env.process = "Photo Viewer";
  }

  platform::Path applicationFolder() const { return stateHome / "Logs" / "Photo"; }
  // Name and "Logs" stand the other way round than in applicationFolder().
  platform::Path extensionFolder() const {
    return dataHome / std::string(kLogAppGroupIdentifier) / "Photo" / "Logs";
  }
  static std::string announcement(const platform::Path& folder) {
    return "Using log folder path " + platform::URL::fileURL(folder).absoluteString() + "\n";
  }

  // An object whose own set-up has resolved (and announced) the folder, with the slot emptied
  // again and the output forgotten, so that the test sees a first call of getLogFolder.
  std::shared_ptr<ZkLog> freshLog() {
    auto log = makeLog();
    clearLogFolderPath();
    env.clearOutput();
    return log;
  }

  platform::Path stateHome, dataHome;
};

TEST_F(LogFolderTest, KindOfProcessChoosesTheFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> identifier;
    nlohmann::json info;
    bool extension;
  };
  // The NSExtension and package type cases keep the identifier a.b.viewer, which alone means an
  // application, so only the added entry can decide. The identifier cases add no entry.
  const Case cases[] = {
      {"NSExtension entry", "a.b.viewer", {{"NSExtension", {{"point", "share"}}}}, true},
      {"XPC package type", "a.b.viewer", {{"CFBundlePackageType", "XPC!"}}, true},
      {"application package type", "a.b.viewer", {{"CFBundlePackageType", "APPL"}}, false},
      {"last part names an extension", "a.b.ShareExtension", nlohmann::json::object(), true},
      {"contained, any case", "a.b.MyExtensionTool", nlohmann::json::object(), true},
      {"only two parts", "b.extension", nlohmann::json::object(), false},
      {"two parts, with a share extension", "b.ShareExtension", nlohmann::json::object(), false},
      {"last part without the word", "a.b.viewer", nlohmann::json::object(), false},
      {"earlier part has the word", "a.extension.viewer", nlohmann::json::object(), false},
      {"no dot", "viewer", nlohmann::json::object(), false},
      {"no identifier", std::nullopt, nlohmann::json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Bundle bundle = applicationBundle(c.identifier);
    bundle.infoDictionary.update(c.info);
    platform::setMainBundle(bundle);
    // An empty slot for each case: otherwise the folder of the case before would be answered.
    auto log = freshLog();
    const auto resolved = log->getLogFolder();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path(), c.extension ? extensionFolder() : applicationFolder());
  }
}

TEST_F(LogFolderTest, ApplicationAnnouncesItsFolderOnEveryCall) {
  auto log = freshLog();
  // The first pass resolves the folder and the second finds it in the slot; both must print one
  // announcement, and the output is cleared in between so that neither hides the other.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const auto resolved = log->getLogFolder();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path(), applicationFolder());
    EXPECT_EQ(env.standardOutput(), announcement(applicationFolder()));
    EXPECT_EQ(ZkLog::logFolderPath()->path(), applicationFolder());
    env.clearOutput();
  }
}

TEST_F(LogFolderTest, ExtensionIsSilentOnlyWhenItsFolderIsFirstResolved) {
  platform::setMainBundle(applicationBundle("a.b.ShareExtension"));
  auto log = freshLog();
  // This first call takes the branch that returns an extension's folder without announcing it; the
  // next is answered from the slot, which announces for either kind of process.
  EXPECT_EQ(log->getLogFolder()->path(), extensionFolder());
  EXPECT_THAT(env.standardOutput(), IsEmpty());
  EXPECT_EQ(log->getLogFolder()->path(), extensionFolder());
  EXPECT_EQ(env.standardOutput(), announcement(extensionFolder()));

  // The group container is private to the user.
  struct stat status;
  ASSERT_EQ(::stat((dataHome / std::string(kLogAppGroupIdentifier)).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(LogFolderTest, ExtensionWithoutGroupContainerHasNoFolder) {
  // A plain file stands where the data home should be, so no container can be made below it.
  ASSERT_FALSE(env.writeFile(scratch / "not-a-folder", ""));
  env.variables["XDG_DATA_HOME"] = (scratch / "not-a-folder").string();
  platform::setMainBundle(applicationBundle("a.b.ShareExtension"));
  auto log = freshLog();
  EXPECT_FALSE(log->hasLogFile());
  // A failed resolution leaves the slot empty, so the second pass is a full new attempt, and an
  // equally silent one.
  for (int call = 0; call < 2; ++call) {
    EXPECT_FALSE(log->getLogFolder().has_value());
    EXPECT_FALSE(ZkLog::logFolderPath().has_value());
  }
  EXPECT_THAT(env.standardOutput(), IsEmpty());
}

TEST_F(LogFolderTest, FolderNameIsTheProcessNameUpToItsFirstSpace) {
  // "Photo Viewer" and " Photo" meet in one folder, as leading spaces are skipped before the cut;
  // a name of spaces only counts as empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Photo Viewer", "Photo"},
      {"tessary-share", "tessary-share"},
      {" Photo", "Photo"},
      {"", "App"},
      {"   ", "App"},
  };
  for (const auto& [process, name] : cases) {
    SCOPED_TRACE(process);
    env.process = process;
    auto log = freshLog();
    EXPECT_EQ(log->getLogFolder()->path(), stateHome / "Logs" / name);
  }
}

// A home folder that is not an absolute path is no home: the XDG defaults cannot be made from it,
// and nothing is created relative to the current directory.
TEST_F(LogFolderTest, NoUsableHomeMeansNoFolder) {
  struct Case {
    const char* what;
    std::string home;
    bool extension;
  };
  const Case cases[] = {
      {.what = "application, no home", .home = "", .extension = false},
      {.what = "application, relative home", .home = "relative-home", .extension = false},
      {.what = "extension, no home", .home = "", .extension = true},
      {.what = "extension, relative home", .home = "relative-home", .extension = true},
  };
  const platform::Path relative = std::filesystem::current_path() / "relative-home";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty optional stands for an unset variable, which leaves only the home folder to derive
    // a path from.
    env.variables["XDG_STATE_HOME"] = std::nullopt;
    env.variables["XDG_DATA_HOME"] = std::nullopt;
    env.home = platform::Path(c.home);
    platform::setMainBundle(applicationBundle(c.extension ? "a.b.ShareExtension" : "a.b.viewer"));
    auto log = freshLog();
    EXPECT_FALSE(log->hasLogFile());
    EXPECT_FALSE(log->getLogFolder().has_value());
    EXPECT_THAT(env.standardOutput(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(relative));
    // Removes what a failing case may have left, so that it cannot make the next one fail as well.
    std::error_code ignored;
    std::filesystem::remove_all(relative, ignored);
  }
}

// Relative XDG values are invalid and ignored: the defaults in the home folder are used.
TEST_F(LogFolderTest, RelativeXdgValuesAreIgnored) {
  env.home = scratch / "home";
  env.variables["XDG_STATE_HOME"] = "state";
  env.variables["XDG_DATA_HOME"] = "data";
  auto log = freshLog();
  EXPECT_EQ(log->getLogFolder()->path(), scratch / "home" / ".local" / "state" / "Logs" / "Photo");
  platform::setMainBundle(applicationBundle("a.b.ShareExtension"));
  // Building the object again empties the slot; the application folder just resolved would
  // otherwise be answered for the extension too.
  log = freshLog();
  EXPECT_EQ(log->getLogFolder()->path(), scratch / "home" / ".local" / "share" /
                                             std::string(kLogAppGroupIdentifier) / "Photo" /
                                             "Logs");
}

TEST_F(LogFolderTest, FoldersTheLogMakesAreTheUsersAlone) {
  const auto mode = [](const platform::Path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
  };
  auto application = freshLog();
  // The parents are checked too: each level made on the way to the log folder must be closed to
  // others, not just the last.
  for (const platform::Path& made : {stateHome, stateHome / "Logs", applicationFolder()})
    EXPECT_EQ(mode(made), 0700u) << made;
  platform::setMainBundle(applicationBundle("a.b.ShareExtension"));
  auto extension = freshLog();
  for (const platform::Path& made : {dataHome, dataHome / std::string(kLogAppGroupIdentifier),
                                     extensionFolder().parent_path(), extensionFolder()})
    EXPECT_EQ(mode(made), 0700u) << made;
  // The file is named after the bundle identifier with its dots turned into underscores, and only
  // its owner may read or write it.
  EXPECT_EQ(mode(extensionFolder() / "a_b_ShareExtension.log"), 0600u);
}

TEST_F(LogFolderTest, SettingTheFolderWarnsWhenOneWasSetAndWinsOverTheKind) {
  // By its kind this process would log into the group container; a folder set by hand has to win
  // over that.
  platform::setMainBundle(applicationBundle("a.b.ShareExtension"));
  const platform::Path first = scratch / "first" / "nested";
  const platform::Path second = scratch / "second";

  // Nothing was set before, so there is no warning; both missing levels, first and nested, are
  // created.
  ZkLog::setLogFolderPath(platform::URL::fileURL(first), env);
  EXPECT_THAT(env.standardOutput(), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(first));

  ZkLog::setLogFolderPath(platform::URL::fileURL(second), env);
  EXPECT_EQ(env.standardOutput(),
            "!!! Log folder path already set to " + first.string() + " !!!\n");
  EXPECT_TRUE(std::filesystem::is_directory(second));

  env.clearOutput();
  // makeLog() rather than freshLog(), which would empty the slot and lose the folder just set.
  auto log = makeLog();
  env.clearOutput();
  EXPECT_EQ(log->getLogFolder()->path(), second);
  EXPECT_EQ(env.standardOutput(), announcement(second));
}

}  // namespace
}  // namespace tessary::log
