#pragma once

// The fixture of the end-to-end tests of tessary-share. Every run gets folders of its own (home,
// temporary, XDG, the user's files, a working directory), passed to the child explicitly, and a
// main application whose program records each launch in a file of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/ChildProcess.h"
#include "host/testing/TestFiles.h"
#include "platform/URL.h"
#include "platform/testing/RandomBytes.h"

namespace tessary::host::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kIdentifierCharacters = "0123456789abcdefghjkmnpqrtuvwxyz";
// The program's log files lie in its log folder under this name.
inline constexpr std::string_view kLogFileName = "com_marlowen_Tessary_ShareExtension.log";

// Text split at NUL bytes, as the launch records hold their arguments.
inline std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string field; std::getline(in, field, '\0');)
    out.push_back(field);
  return out;
}

// A stored file's name: a fresh identifier, then the slot's extension.
inline bool isStoredName(const std::string& name, std::string_view extension) {
  return name.size() == 27 + extension.size() && name.ends_with("." + std::string(extension)) &&
         name.find_first_not_of(kIdentifierCharacters) == 26;
}

// 26 identifier characters followed by ".tessary-package".
inline bool isPackageName(const std::string& name) {
  const std::string_view suffix = ".tessary-package";
  return name.size() == 26 + suffix.size() && name.ends_with(suffix) &&
         name.find_first_not_of(kIdentifierCharacters) == 26;
}

class ShareTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    freshRoot("main");
  }

  // A new set of folders for one run: home, temporary, XDG, the user's files (the examples and
  // a large PDF), a working directory, and the main application's launch records.
  void freshRoot(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(std::getenv("TMPDIR")) /
            (std::string(test->test_suite_name()) + "." + test->name()) / name;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    for (const char* folder :
         {"home", "tmp", "data", "config", "state", "cache", "files", "cwd", "records"})
      fs::create_directories(root_ / folder);
    fs::copy(TESSARY_EXAMPLE_FILES, root_ / "files");
    writeFile(file("big.pdf"), "%PDF-1.4\n" + platform::testing::randomBytes(1 << 20, 1));
    installApplication();
  }

  fs::path tmp() const { return root_ / "tmp"; }
  fs::path file(const std::string& name) const { return root_ / "files" / name; }

  // The main application. Its program, by default, writes its argument count and arguments,
  // each followed by a NUL, to a file of its own in records/.
  void installApplication(std::optional<std::string> exec = std::nullopt,
                          const std::string& identifier = "com.marlowen.Tessary") {
    const fs::path program = root_ / "recorder";
    const std::string records = (root_ / "records").string();
    writeFile(program, "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" > '" + records +
                           "/'$$.part && mv '" + records + "/'$$.part '" + records + "/'$$\n");
    fs::permissions(program, fs::perms::owner_all);
    writeFile(root_ / "data" / "applications" / (identifier + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" +
                  exec.value_or("\"" + program.string() + "\" %f") + "\n");
  }

  // The argument lists of the launches, once `count` of them have arrived.
  std::vector<std::vector<std::string>> launches(std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    std::vector<std::vector<std::string>> found;
    while (std::chrono::steady_clock::now() < deadline) {
      found.clear();
      for (const auto& entry : fs::directory_iterator(root_ / "records")) {
        if (entry.path().extension() != ".part")
          found.push_back(fields(readAll(entry.path())));
      }
      if (found.size() >= count)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }
  // Whether the main application was launched at all, once every program started for the run
  // has ended. The test process adopts what a finished child left running (it is a subreaper),
  // so those programs are its children here.
  bool launchedAtAll() const {
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (!anyProgramOfThisRunAlive())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !fs::is_empty(root_ / "records");
  }

  // The child's environment: exactly the folders of this run, plus the sanitizers' settings of
  // the test itself. `extra` replaces or adds variables; a name without "=" removes one.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    return tessary::host::testing::isolatedEnvironment(root_.string(), tmp().string(), extra);
  }

  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all = {TESSARY_SHARE_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }

  // Runs tessary-share with `arguments`, in the run's working directory unless `options` names
  // another.
  ChildResult share(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extraEnvironment = {},
                    ChildOptions options = {}) const {
    if (options.workingDirectory.empty())
      options.workingDirectory = root_ / "cwd";
    return runChild(command(arguments), environment(extraEnvironment), options);
  }

  // Whether a child can be kept from reading a file of mode 000: always for a user, and for
  // root only when it may drop the capabilities that override modes.
  bool canHideFilesFromTheProgram() {
    const fs::path probe = root_ / "probe";
    writeFile(probe, "x");
    fs::permissions(probe, fs::perms::none);
    ChildOptions setup;
    setup.withoutFileAccessOverride = true;
    Child child({"/bin/cat", probe.string()}, environment(), setup);
    const bool hidden = child.finish().status != 0;
    fs::remove(probe);
    return hidden;
  }

  // The package named by the last line of standard output, where and how it must be: alone in a
  // private folder of its own in `temporary`, with its "Files" folder. When the program's
  // temporary folder is gone and a copy of it lies at `copy`, the package there is answered.
  fs::path packageOf(const ChildResult& result) const { return packageOf(result, tmp()); }
  fs::path packageOf(const ChildResult& result, const fs::path& temporary,
                     const fs::path& copy = {}) const {
    const auto out = lines(result.standardOutput);
    if (out.empty() || !out.back().ends_with(".tessary-package")) {
      ADD_FAILURE() << "no package path on standard output:\n"
                    << result.standardOutput << result.standardError;
      return {};
    }
    fs::path package = out.back();
    EXPECT_TRUE(isPackageName(package.filename().string())) << package;
    EXPECT_EQ(package.parent_path().parent_path(), temporary);
    if (!copy.empty())
      package = copy / fs::relative(package, temporary);
    const fs::path replacement = package.parent_path();
    struct stat status;
    EXPECT_EQ(::stat(replacement.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << "the package's folder must be private";
    EXPECT_EQ(std::distance(fs::directory_iterator(replacement), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory(package / "Files"));
    return package;
  }

  // The manifest, when there is a readable one, checked against the folder: every entry names a
  // fresh identifier, every stored file is the copy of the source named by its entry, and "Files"
  // holds nothing else.
  nlohmann::json checkedManifest(const fs::path& package) const {
    const std::string text = readAll(package / "Info.json");
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded())
      return nullptr;
    std::set<std::string> listed;
    for (const auto& entry : manifest["files"]) {
      const std::string stored = entry["filename"];
      const std::string extension = fs::path(stored).extension().string().substr(1);
      EXPECT_TRUE(isStoredName(stored, extension)) << stored;
      EXPECT_TRUE(listed.insert(stored).second) << stored << " is listed twice";
      if (entry.contains("name") && fs::exists(file(entry["name"]))) {
        EXPECT_EQ(readAll(package / "Files" / stored), readAll(file(entry["name"])))
            << entry["name"];
      }
    }
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(package / "Files"))
      present.insert(entry.path().filename().string());
    EXPECT_EQ(present, listed) << "\"Files\" holds exactly the files of the manifest";
    return manifest;
  }

  // The log folder, from the program's "Using log folder path" line.
  static std::optional<fs::path> logFolderOf(const std::string& standardOutput) {
    constexpr std::string_view prefix = "Using log folder path ";
    for (const std::string& line : lines(standardOutput)) {
      if (line.starts_with(prefix))
        return platform::URL::parse(line.substr(prefix.size()))->path();
    }
    return std::nullopt;
  }

  bool temporaryFolderIsEmpty() const { return fs::is_empty(tmp()); }

  fs::path root_;

 private:
  // A child of the test process, not yet a zombie, that runs something of this run's folders.
  bool anyProgramOfThisRunAlive() const {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = readAll(entry.path() / "stat");
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      const auto close = stat.rfind(')');
      if (close == std::string::npos)
        continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, parent;
      rest >> state >> parent;
      if (parent == self && state != "Z" &&
          readAll(entry.path() / "cmdline").find(root_.native()) != std::string::npos)
        return true;
    }
    return false;
  }
};

// The names in the manifest, in order.
inline std::vector<std::string> names(const nlohmann::json& manifest) {
  std::vector<std::string> out;
  for (const auto& entry : manifest["files"])
    out.push_back(entry.value("name", ""));
  return out;
}

}  // namespace tessary::host::testing
