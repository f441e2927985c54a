#include "host/DesktopActions.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/UniformType.h"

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

// A Nemo action's Dependencies, as Nemo reads the list.
std::vector<std::string> dependencies(const std::string& text) {
  GKeyFile* keys = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
  gchar** list = g_key_file_get_string_list(keys, "Nemo Action", "Dependencies", nullptr, nullptr);
  std::vector<std::string> out;
  for (gchar** item = list; item != nullptr && *item != nullptr; ++item)
    out.emplace_back(*item);
  g_strfreev(list);
  g_key_file_free(keys);
  return out;
}

TEST(DesktopActionTextTest, EveryEntryRunsTheProgramByItsPathWhateverItHolds) {
  const fs::path programs[] = {
      "/usr/bin/tessary-share",
      "/home/ann/my apps/it's \"new\"/$HOME `x` back\\slash/tessary-share",
      "/opt/a;b/tessary-share",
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
      // Nemo hides an action whose dependency it cannot find on PATH: the very case this copy
      // is for.
      if (file.syntax == Syntax::nemoAction) {
        EXPECT_THAT(dependencies(text.value()), ElementsAre(program.string()));
      }
      EXPECT_TRUE(isDesktopActionText(file, text.value()));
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

// What the program says on standard error, kept.
class StandardErrorEnv final : public platform::EnvWrapper {
 public:
  StandardErrorEnv() : EnvWrapper(platform::Env::Default()) {}
  void writeToStandardError(std::string_view text) override { said += text; }
  std::string said;
};

class DesktopActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_ = fs::path(std::getenv("XDG_DATA_HOME"));
    fs::remove_all(dataHome_);
    fs::create_directories(dataHome_);
    // The system's data folders, where a system-wide Nemo action would be: empty unless a test
    // puts one there.
    systemData_ = fs::path(std::getenv("TMPDIR")) / "system-data";
    fs::remove_all(systemData_);
    fs::create_directories(systemData_);
    ::setenv("XDG_DATA_DIRS", systemData_.c_str(), 1);
    // GNOME Files' extension folder, where a system-wide module would be: likewise.
    nautilusExtensions_ = systemData_ / "nautilus-extensions";
    ::setenv("TESSARY_NAUTILUS_EXTENSION_DIR", nautilusExtensions_.c_str(), 1);
    // A program that exists: GIO passes over an entry whose program it cannot find.
    program_ = fs::path(std::getenv("TMPDIR")) / "tessary share" / "bin" / "tessary-share";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_DIRS");
    ::unsetenv("TESSARY_NAUTILUS_EXTENSION_DIR");
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  StandardErrorEnv env_;
  fs::path dataHome_;
  fs::path systemData_;
  fs::path nautilusExtensions_;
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
    EXPECT_EQ(info.st_mode & S_IROTH, S_IROTH);
    std::vector<fs::path> folder;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
      folder.push_back(entry.path());
    EXPECT_THAT(folder, ElementsAre(path));
  }
  // The translations of the entries' names travel with them.
  EXPECT_THAT(read(dataHome_ / "kio/servicemenus/tessary-share.desktop"),
              HasSubstr("Name[de]=Mit Tessary teilen"));
  EXPECT_EQ(env_.said, "");

  // The folders the entries were made in go with them, once empty.
  auto removed = removeDesktopActions(env_);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed.value(), installed.value());
  EXPECT_TRUE(fs::is_empty(dataHome_));
  auto again = removeDesktopActions(env_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->empty());
}

TEST_F(DesktopActionsTest, NothingIsWrittenThroughASymbolicLink) {
  // Links planted beside each entry, where a staging file of a fixed name would go.
  const fs::path victim = fs::path(std::getenv("TMPDIR")) / "victim.txt";
  write(victim, "the user's own\n");
  for (const DesktopActionFile& file : desktopActionFiles()) {
    fs::path planted = dataHome_ / file.relativePath;
    planted += ".new";
    fs::create_directories(planted.parent_path());
    fs::create_symlink(victim, planted);
  }
  auto installed = installDesktopActions(env_, program_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->size(), desktopActionFiles().size());
  EXPECT_EQ(read(victim), "the user's own\n");
  for (const fs::path& path : installed.value())
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
}

TEST_F(DesktopActionsTest, LeavesWhatItDidNotWriteAlone) {
  const DesktopActionFile& script = desktopActionFiles()[0];
  const DesktopActionFile& dolphin = desktopActionFiles()[1];
  const DesktopActionFile& thunar = desktopActionFiles()[2];
  const DesktopActionFile& nemo = desktopActionFiles()[3];
  // GNOME Files shows a folder among the scripts as a submenu: the user's own, with their files.
  const fs::path submenu = dataHome_ / script.relativePath;
  write(submenu / "mine.sh", "#!/bin/sh\n");
  // An entry of ours that the user has changed.
  std::string edited = desktopActionText(dolphin, program_).value();
  edited.replace(edited.find("Icon=document-send"), 18, "Icon=mail-send");
  write(dataHome_ / dolphin.relativePath, edited);
  // A link, even to what this program writes: it is followed by nobody.
  const fs::path linkTarget = fs::path(std::getenv("TMPDIR")) / "linked.desktop";
  write(linkTarget, desktopActionText(thunar, program_).value());
  fs::create_directories((dataHome_ / thunar.relativePath).parent_path());
  fs::create_symlink(linkTarget, dataHome_ / thunar.relativePath);
  // An action of the user's own under our name.
  const std::string own = "[Nemo Action]\nName=Mine\nExec=tessary-share -- %F\n";
  write(dataHome_ / nemo.relativePath, own);

  const auto unchanged = [&] {
    EXPECT_EQ(read(submenu / "mine.sh"), "#!/bin/sh\n");
    EXPECT_EQ(read(dataHome_ / dolphin.relativePath), edited);
    EXPECT_EQ(fs::read_symlink(dataHome_ / thunar.relativePath), linkTarget);
    EXPECT_EQ(read(linkTarget), desktopActionText(thunar, program_).value());
    EXPECT_EQ(read(dataHome_ / nemo.relativePath), own);
  };
  const auto namesEach = [&](const std::string& said) {
    EXPECT_THAT(said, HasSubstr("left \"" + submenu.string() + "\" alone: it is a folder"));
    for (const DesktopActionFile* file : {&dolphin, &thunar, &nemo})
      EXPECT_THAT(said, HasSubstr("left \"" + (dataHome_ / file->relativePath).string() + "\""));
    EXPECT_THAT(said, HasSubstr("a symbolic link"));
  };

  auto installed = installDesktopActions(env_, program_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed->empty());
  unchanged();
  namesEach(env_.said);

  env_.said.clear();
  auto removed = removeDesktopActions(env_);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(removed->empty());
  unchanged();
  namesEach(env_.said);
}

TEST_F(DesktopActionsTest, ReplacesAndRemovesWhatTheLastReleaseWrote) {
  // The four files of release 0.1.0, as its --install-desktop-actions wrote them for a program
  // at a path full of quotes.
  const fs::path release = TESSARY_DESKTOP_ACTIONS_0_1_0;
  const auto plant = [&] {
    fs::copy(release, dataHome_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  write(dataHome_ / "kio/servicemenus/other.desktop", "[Desktop Entry]\n");

  plant();
  auto removed = removeDesktopActions(env_);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->size(), desktopActionFiles().size()) << env_.said;
  EXPECT_EQ(env_.said, "");
  // Only the folder that still holds a file of the user's stays.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(dataHome_))
    left.push_back(fs::relative(entry.path(), dataHome_));
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("kio", "kio/servicemenus",
                                                    "kio/servicemenus/other.desktop"));

  plant();
  auto installed = installDesktopActions(env_, program_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->size(), desktopActionFiles().size()) << env_.said;
  for (const DesktopActionFile& file : desktopActionFiles())
    EXPECT_EQ(read(dataHome_ / file.relativePath), desktopActionText(file, program_).value());
}

TEST_F(DesktopActionsTest, LeavesTheNemoActionToASystemOne) {
  const DesktopActionFile& nemo = desktopActionFiles()[3];
  const fs::path user = dataHome_ / nemo.relativePath;
  ASSERT_TRUE(installDesktopActions(env_, program_));
  ASSERT_TRUE(fs::exists(user));

  // Nemo would show the system's action and the user's copy, both.
  const fs::path system = systemData_ / nemo.relativePath;
  write(system, std::string(nemo.text));
  auto installed = installDesktopActions(env_, program_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->size(), desktopActionFiles().size() - 1);
  EXPECT_THAT(installed.value(), Not(::testing::Contains(user)));
  EXPECT_FALSE(fs::exists(dataHome_ / "nemo"));
  EXPECT_THAT(env_.said, HasSubstr("removed \"" + user.string() + "\""));
  EXPECT_THAT(env_.said, HasSubstr("Nemo already shows \"" + system.string() + "\""));
}

TEST_F(DesktopActionsTest, LeavesGnomeFilesToItsModule) {
  const DesktopActionFile& script = desktopActionFiles()[0];
  const fs::path user = dataHome_ / script.relativePath;
  ASSERT_TRUE(installDesktopActions(env_, program_));
  ASSERT_TRUE(fs::exists(user));

  // GNOME Files would offer the module's item and the script's, both.
  const fs::path module = nautilusExtensions_ / "libtessary-share-nautilus.so";
  write(module, "");
  auto installed = installDesktopActions(env_, program_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->size(), desktopActionFiles().size() - 1);
  EXPECT_THAT(installed.value(), Not(::testing::Contains(user)));
  EXPECT_FALSE(fs::exists(dataHome_ / "nautilus"));
  EXPECT_THAT(env_.said, HasSubstr("removed \"" + user.string() + "\""));
  EXPECT_THAT(env_.said,
              HasSubstr("already offers Share with Tessary from \"" + module.string() + "\""));

  // A script of the user's own under that name stays.
  write(user, "#!/bin/sh\necho mine\n");
  env_.said.clear();
  ASSERT_TRUE(installDesktopActions(env_, program_));
  EXPECT_EQ(read(user), "#!/bin/sh\necho mine\n");
  EXPECT_THAT(env_.said, HasSubstr("left \"" + user.string() + "\" alone"));
}

TEST_F(DesktopActionsTest, WithoutAnAbsoluteHomeTouchesNothingInTheCurrentDirectory) {
  class RelativeHomeEnv final : public platform::EnvWrapper {
   public:
    RelativeHomeEnv() : EnvWrapper(platform::Env::Default()) {}
    std::optional<std::string> environmentVariable(std::string_view name) override {
      if (name == "XDG_DATA_HOME")
        return std::nullopt;
      if (name == "HOME")
        return std::string("relative/home");
      return EnvWrapper::environmentVariable(name);
    }
    fs::path homeDirectory() override { return "relative/home"; }
  } env;
  const fs::path here = fs::path(std::getenv("TMPDIR")) / "current";
  fs::create_directories(here);
  const fs::path before = fs::current_path();
  fs::current_path(here);
  // An entry of ours that happens to lie there, relative to the current directory.
  const DesktopActionFile& thunar = desktopActionFiles()[2];
  write(here / thunar.relativePath, desktopActionText(thunar, program_).value());

  auto installed = installDesktopActions(env, program_);
  auto removed = removeDesktopActions(env);
  fs::current_path(before);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, HasSubstr("neither XDG_DATA_HOME nor HOME"));
  ASSERT_FALSE(removed);
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(here))
    left.push_back(fs::relative(entry.path(), here));
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("Thunar", "Thunar/sendto",
                                                    "Thunar/sendto/tessary-share.desktop"));
}

TEST_F(DesktopActionsTest, WritesNothingForAProgramItCannotName) {
  EXPECT_FALSE(installDesktopActions(env_, "tessary-share"));
  EXPECT_FALSE(installDesktopActions(env_, "/opt/two\nlines/tessary-share"));
  // The script could carry it; the other entries cannot, and none is written.
  EXPECT_FALSE(installDesktopActions(env_, "/opt/100%/tessary-share"));
  EXPECT_TRUE(fs::is_empty(dataHome_));
}

// Thunar's Send To takes a file's type for an entry's only when the entry lists it by name.
TEST(ThunarSendToTest, ListsEveryTypeTheProgramSharesByName) {
  // The database the list was made from, alone, as at build time.
  ::setenv("XDG_DATA_DIRS", TESSARY_MIME_DATABASE, 1);
  const DesktopActionFile& thunar = desktopActionFiles()[2];
  ASSERT_EQ(thunar.relativePath, "Thunar/sendto/tessary-share.desktop");
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(keys, thunar.text.data(), thunar.text.size(),
                                        G_KEY_FILE_NONE, nullptr));
  gchar** list = g_key_file_get_string_list(keys, "Desktop Entry", "MimeType", nullptr, nullptr);
  std::set<std::string> listed;
  for (gchar** item = list; item != nullptr && *item != nullptr; ++item)
    listed.insert(*item);
  g_strfreev(list);
  g_key_file_free(keys);

  const auto shared = [](const std::string& mimeType) {
    const auto type = desktop::UniformType::forMIMEType(mimeType);
    return type && (type->conformsTo(desktop::UniformType::pdf()) ||
                    type->conformsTo(desktop::UniformType::image()) ||
                    desktop::conforms(type->identifier(), "public.email-message"));
  };
  for (const std::string& type : listed)
    EXPECT_TRUE(shared(type)) << type << " is listed, and the program does not share it";
  EXPECT_TRUE(listed.contains("application/pdf"));
  EXPECT_TRUE(listed.contains("message/rfc822"));
  // Every image type of shared-mime-info's, but one the program takes for another kind.
  std::ifstream in(TESSARY_SHARED_MIME_INFO_XML, std::ios::binary);
  const std::string definitions(std::istreambuf_iterator<char>(in), {});
  constexpr std::string_view kImage = "<mime-type type=\"image/";
  std::size_t images = 0;
  for (std::size_t at = definitions.find(kImage); at != std::string::npos;
       at = definitions.find(kImage, at + 1)) {
    const std::size_t start = at + kImage.size() - 6;
    const std::string type = definitions.substr(start, definitions.find('"', start) - start);
    ++images;
    EXPECT_TRUE(listed.contains(type) || !shared(type)) << type << " is not listed";
  }
  EXPECT_GT(images, 50u);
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
