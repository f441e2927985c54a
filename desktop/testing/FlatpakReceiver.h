#pragma once

// A sandboxed main application for tests: a session of the test's own with the real document
// portal on request, and the example receiver installed as a real Flatpak, in a runtime made of
// this machine's own libraries, in an installation of the test's own (FLATPAK_USER_DIR).

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/testing/PrivateBus.h"
#include "desktop/testing/SpawnedProcess.h"

namespace tessary::desktop::testing {

inline constexpr const char* kReceiverApplicationId = "com.marlowen.Tessary";
inline constexpr const char* kDocumentPortal = "/usr/libexec/xdg-document-portal";

// $XDG_RUNTIME_DIR as a sandbox sees it, whatever it is on our side.
inline std::string sandboxedRunDirectory() {
  return "/run/user/" + std::to_string(::getuid());
}

// A runtime folder, a session bus and, on request, the document portal on it, as the test
// process's own XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS (the workspace and the programs it
// starts read them from the environment; a test of a program passes them on itself).
class SessionWithPortal {
 public:
  explicit SessionWithPortal(bool withPortal) {
    runtime_ = socketDirectory();
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    const std::filesystem::path busFolder =
        runtime_.parent_path() / (runtime_.filename().string() + ".bus");
    std::filesystem::create_directories(busFolder);
    bus_.emplace(busFolder);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    if (!withPortal)
      return;
    // Its standard error is the pipe: it says nothing there unless something is wrong.
    portal_.emplace(std::vector<std::string>{kDocumentPortal, "--replace"}, STDERR_FILENO);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!mounted() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SessionWithPortal() {
    portal_.reset();
    // A portal that is killed leaves its mount behind.
    if (mounted())
      ::umount2(mountPoint().c_str(), MNT_DETACH);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SessionWithPortal(const SessionWithPortal&) = delete;
  SessionWithPortal& operator=(const SessionWithPortal&) = delete;

  const std::filesystem::path& runtime() const { return runtime_; }
  const std::string& busAddress() const { return bus_->address(); }
  std::filesystem::path mountPoint() const { return runtime_ / "doc"; }
  // Whether the portal's file system is mounted. Its own answers tell nothing: it refuses statfs.
  bool mounted() const {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, type, rest; mounts >> device >> point >> type;) {
      std::getline(mounts, rest);
      if (point == mountPoint().string() && type == "fuse.portal")
        return true;
    }
    return false;
  }

 private:
  std::filesystem::path runtime_;
  std::optional<PrivateBus> bus_;
  std::optional<SpawnedProcess> portal_;
};

// Why the portal cannot run here, none when it can.
inline std::optional<std::string> whyNoFuse() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "/dev/fuse is missing or not ours to open";
  if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::geteuid() != 0)
    return "fusermount3 is missing";
  if (::access(kDocumentPortal, X_OK) != 0)
    return std::string(kDocumentPortal) + " is not installed";
  return std::nullopt;
}

// Runs `arguments` to the end and answers its exit status and output (standard error too).
inline std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments) {
  std::string command;
  for (const auto& argument : arguments)
    command += "'" + argument + "' ";
  command += "2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {-1, "cannot start " + arguments.front()};
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    output.append(chunk, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Makes the installation `installation` hold the application `id` for `arch` and `branch` as
// `flatpak install` (1.14) leaves it, less its files: app/<id>/<arch>/<branch>/<commit>/ with
// "active" beside it linking to that commit, and app/<id>/current linking to <arch>/<branch>
// for its first deployment. Nothing of it runs.
inline void deployFixtureApplication(const std::filesystem::path& installation,
                                     const std::string& id, const std::string& arch = "x86_64",
                                     const std::string& branch = "master") {
  namespace fs = std::filesystem;
  const fs::path application = installation / "app" / id;
  const std::string commit = "bb169620a08f910523ed3764d522ddabde75393abcd525d53faa237e2a958db7";
  fs::create_directories(application / arch / branch / commit / "files");
  std::ofstream(application / arch / branch / commit / "metadata")
      << "[Application]\nname=" << id << "\n";
  fs::create_symlink(commit, application / arch / branch / "active");
  if (!fs::is_symlink(application / "current"))
    fs::create_symlink(arch + "/" + branch, application / "current");
}

// The example receiver (`receiverProgram`) as the Flatpak kReceiverApplicationId, installed for
// the user in `root`/installation, which becomes this process's FLATPAK_USER_DIR. Its launcher
// is `tessary-example-receiver %f`; Flatpak exports it as an entry that runs `flatpak run`.
class ReceiverFlatpak {
 public:
  // Builds the runtime and the application in `root` (emptied first) and installs both. Answers
  // why that could not be done, an empty text when it was.
  static std::string install(const std::filesystem::path& root,
                             const std::filesystem::path& receiverProgram) {
    namespace fs = std::filesystem;
    for (const char* tool : {"/usr/bin/flatpak", "/usr/bin/bwrap", "/usr/bin/ostree"}) {
      if (::access(tool, X_OK) != 0)
        return std::string(tool) + " is not installed";
    }
    fs::remove_all(root);
    const fs::path installation = root / "installation";
    ::setenv("FLATPAK_USER_DIR", installation.c_str(), 1);
    const fs::path runtime = root / "runtime", app = root / "app", repo = root / "repo";
    fs::create_directories(runtime / "files");
    fs::create_directories(runtime / "usr" / "lib");
    fs::create_directories(runtime / "usr" / "bin");
    fs::create_symlink("../lib", runtime / "usr" / "lib64");
    // The receiver's libraries and the loader, found as the loader finds them here.
    auto [status, libraries] = runToEnd({"/usr/bin/ldd", receiverProgram.string()});
    std::istringstream lines(libraries);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (word.front() == '/' && fs::exists(word))
          fs::copy_file(fs::canonical(word), runtime / "usr" / "lib" / fs::path(word).filename(),
                        fs::copy_options::overwrite_existing);
      }
    }
    fs::copy_file("/sbin/ldconfig", runtime / "usr" / "bin" / "ldconfig");
    std::ofstream(runtime / "metadata") << "[Runtime]\nname=org.test.Platform\n";
    fs::create_directories(app / "files" / "bin");
    fs::create_directories(app / "files" / "share" / "applications");
    fs::copy_file(receiverProgram, app / "files" / "bin" / "tessary-example-receiver");
    std::ofstream(app / "metadata")
        << "[Application]\nname=" << kReceiverApplicationId
        << "\nruntime=org.test.Platform/x86_64/1\nsdk=org.test.Platform/x86_64/1\n";
    std::ofstream(app / "files" / "share" / "applications" /
                  (std::string(kReceiverApplicationId) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Tessary\nExec=tessary-example-receiver %f\n";
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/ostree", "init", "--repo=" + repo.string(), "--mode=archive-z2"},
        {"/usr/bin/flatpak", "build-export", "--runtime", repo.string(), runtime.string(), "1"},
        {"/usr/bin/flatpak", "build-finish", app.string(), "--command=tessary-example-receiver"},
        {"/usr/bin/flatpak", "build-export", repo.string(), app.string(), "master"},
        {"/usr/bin/flatpak", "build-update-repo", repo.string()},
        {"/usr/bin/flatpak", "--user", "remote-add", "--no-gpg-verify", "local", repo.string()},
        {"/usr/bin/flatpak", "--user", "install", "-y", "--noninteractive", "local",
         "org.test.Platform//1", kReceiverApplicationId},
    };
    for (const auto& step : steps) {
      auto [code, output] = runToEnd(step);
      if (code != 0)
        return step[1] + " " + step[2] + " failed: " + output;
    }
    // Whether its sandbox starts here at all (bubblewrap needs user namespaces): run without a
    // package, the receiver answers with its usage and status 2.
    const fs::path run = root / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    auto [code, output] = runToEnd({"/usr/bin/env", "XDG_RUNTIME_DIR=" + run.string(),
                                    "/usr/bin/flatpak", "run", kReceiverApplicationId});
    if (code != 2 || output.find("usage: tessary-example-receiver") == std::string::npos)
      return "its sandbox does not start (status " + std::to_string(code) + "): " + output;
    return {};
  }

  // The installation's exports, the data folder a desktop adds to XDG_DATA_DIRS for it.
  static std::filesystem::path exportedData(const std::filesystem::path& root) {
    return root / "installation" / "exports" / "share";
  }
  static std::filesystem::path exportedEntry(const std::filesystem::path& root) {
    return exportedData(root) / "applications" / (std::string(kReceiverApplicationId) + ".desktop");
  }
};

}  // namespace tessary::desktop::testing
