#include "host/DesktopActions.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessary::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Syntax = DesktopActionFile::Syntax;

// The command line of an entry, split into words as its file manager splits it: a key file's
// string unescaped, then quotes undone as a shell would (GLib's rules, which desktop entries'
// Exec keys follow). A script's command is its `exec` line.
std::vector<std::string> commandWords(const DesktopActionFile& file, const std::string& text) {
  std::string commandLine;
  if (file.syntax == Syntax::shellScript) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("exec "))
        commandLine = line.substr(5);
    }
  } else {
    GKeyFile* keys = g_key_file_new();
    EXPECT_TRUE(
        g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    const char* group = file.syntax == Syntax::nemoAction ? "Nemo Action"
                        : g_key_file_has_group(keys, "Desktop Action shareWithTessary")
                            ? "Desktop Action shareWithTessary"
                            : "Desktop Entry";
    gchar* exec = g_key_file_get_string(keys, group, "Exec", nullptr);
    EXPECT_NE(exec, nullptr) << file.relativePath;
    commandLine = exec ? exec : "";
    g_free(exec);
    g_key_file_free(keys);
  }
  gchar** argv = nullptr;
  std::vector<std::string> words;
  if (g_shell_parse_argv(commandLine.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** word = argv; *word != nullptr; ++word)
      words.emplace_back(*word);
  }
  g_strfreev(argv);
  return words;
}

TEST(DesktopActionTextTest, EveryEntryRunsTheProgramByItsPathWhateverItHolds) {
  const fs::path programs[] = {
      "/usr/bin/tessary-share",
      "/home/ann/my apps/it's \"new\"/$HOME `x` back\\slash/tessary-share",
  };
  for (const DesktopActionFile& file : desktopActionFiles()) {
    for (const fs::path& program : programs) {
      SCOPED_TRACE(file.relativePath.string() + " with " + program.string());
      auto text = desktopActionText(file, program);
      ASSERT_TRUE(text) << text.error().message;
      const std::vector<std::string> words = commandWords(file, text.value());
      ASSERT_FALSE(words.empty());
      EXPECT_EQ(words.front(), program.string());
      if (file.syntax == Syntax::shellScript)
        EXPECT_THAT(words, ElementsAre(program.string(), "--nautilus-selection"));
      else
        EXPECT_THAT(words, ElementsAre(program.string(), "--", "%F"));
    }
  }
}

// What desktop-file-validate says about `text`, written to a file of that name; empty when it
// has nothing to say but the warning about the .emlx type, which has no registered name.
std::string validationProblems(const std::string& name, const std::string& text) {
  const fs::path path = fs::path(std::getenv("TMPDIR")) / name;
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = "desktop-file-validate '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  for (std::size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  const int status = pipe ? ::pclose(pipe) : -1;
  std::string problems;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("message/x-emlx") == std::string::npos)
      problems += line + "\n";
  }
  return status == 0 ? problems : "exit status " + std::to_string(status) + "\n" + problems;
}

TEST(DesktopActionTextTest, TheUsersDesktopEntriesStayValid) {
  for (const DesktopActionFile& file : desktopActionFiles()) {
    if (file.relativePath.extension() != ".desktop")
      continue;
    auto text = desktopActionText(file, "/home/ann/my apps/it's \"new\"/$x `y` a\\b/tessary-share");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(validationProblems("tessary-share.desktop", text.value()), "")
        << file.relativePath << ":\n"
        << text.value();
  }
}

TEST(DesktopActionTextTest, RefusesAProgramPathTheEntriesCannotCarry) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {.program = "/opt/two\nlines/tessary-share", .message = "line break"},
      // A file manager would take "%F" in the path for the selection.
      {.program = "/opt/100%Fine/tessary-share", .message = "\"%\""},
  };
  const DesktopActionFile& thunar = desktopActionFiles()[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto text = desktopActionText(thunar, c.program);
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error().message, HasSubstr(c.message));
  }
}

class DesktopActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_ = fs::path(std::getenv("XDG_DATA_HOME"));
    fs::remove_all(dataHome_);
    fs::create_directories(dataHome_);
    // A program that exists: GIO passes over an entry whose program it cannot find.
    program_ = fs::path(std::getenv("TMPDIR")) / "tessary share" / "bin" / "tessary-share";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  platform::Env& env_ = platform::Env::Default();
  fs::path dataHome_;
  fs::path program_;
};

TEST_F(DesktopActionsTest, InstallsEachEntryForTheUserAndRemovesItAgain) {
  // A second install replaces the first one's files and leaves nothing else beside them.
  ASSERT_TRUE(installDesktopActions(env_, "/old/tessary-share"));
  auto installed = installDesktopActions(env_, program_);
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_EQ(installed->size(), desktopActionFiles().size());

  for (std::size_t i = 0; i < desktopActionFiles().size(); ++i) {
    const DesktopActionFile& file = desktopActionFiles()[i];
    const fs::path path = dataHome_ / file.relativePath;
    SCOPED_TRACE(path.string());
    EXPECT_EQ(installed.value()[i], path);
    const std::string text = read(path);
    EXPECT_EQ(commandWords(file, text).front(), program_.string());
    EXPECT_THAT(text, Not(HasSubstr("/old/")));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ((info.st_mode & S_IXUSR) != 0, file.executable);
    std::vector<fs::path> folder;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
      folder.push_back(entry.path());
    EXPECT_THAT(folder, ElementsAre(path));
  }
  // The translations of the entries' names travel with them.
  EXPECT_THAT(read(dataHome_ / "kio/servicemenus/tessary-share.desktop"),
              HasSubstr("Name[de]=Mit Tessary teilen"));

  auto removed = removeDesktopActions(env_);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed.value(), installed.value());
  for (const fs::path& path : installed.value()) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(path.parent_path())) << path;
  }
  auto again = removeDesktopActions(env_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->empty());
}

TEST_F(DesktopActionsTest, LeavesAFolderOfTheSameNameAlone) {
  // GNOME Files shows a folder among the scripts as a submenu: the user's own, with their files.
  const fs::path submenu = dataHome_ / "nautilus/scripts/Share with Tessary";
  fs::create_directories(submenu);
  std::ofstream(submenu / "mine.sh") << "#!/bin/sh\n";

  auto removed = removeDesktopActions(env_);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().message, HasSubstr("left \"" + submenu.string() + "\" alone"));
  EXPECT_TRUE(fs::exists(submenu / "mine.sh"));
}

TEST_F(DesktopActionsTest, WritesNothingForAProgramItCannotName) {
  EXPECT_FALSE(installDesktopActions(env_, "tessary-share"));
  EXPECT_FALSE(installDesktopActions(env_, "/opt/two\nlines/tessary-share"));
  EXPECT_TRUE(fs::is_empty(dataHome_));
}

TEST_F(DesktopActionsTest, NoEntryBecomesAnApplicationForTheTypesItShares) {
  ASSERT_TRUE(installDesktopActions(env_, program_));
  // GIO sees the user's data folder and no other, and no mimeapps.list anywhere. It learns the
  // types of applications from the index that update-desktop-database writes, as a desktop does
  // when an applications folder changes.
  const fs::path empty = fs::path(std::getenv("TMPDIR")) / "no-data-dirs";
  fs::create_directories(empty);
  const std::string applications = (dataHome_ / "applications").string();
  for (const char* type : {"application/pdf", "image/png", "message/rfc822"}) {
    SCOPED_TRACE(type);
    const std::string command = "{ [ ! -d '" + applications + "' ] || update-desktop-database '" +
                                applications + "'; } && XDG_DATA_DIRS='" + empty.string() +
                                "' XDG_CONFIG_DIRS='" + empty.string() + "' gio mime " + type +
                                " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_THAT(output, HasSubstr(type));
    EXPECT_THAT(output, Not(HasSubstr("tessary")));
  }
}

}  // namespace
}  // namespace tessary::host
