#include "desktop/DesktopWorkspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <thread>

#include "desktop/DesktopEntry.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::desktop {

using platform::Env;
using platform::EnvWrapper;
using platform::Error;
using platform::Expected;
using platform::isMainThread;
using platform::kPosixErrorDomain;
using platform::OpenConfiguration;
using platform::Path;
using platform::RunningApplication;
using platform::URL;
using platform::Workspace;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path userApplications() {
  return fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
}
fs::path systemApplications() {
  return fs::path(std::getenv("TMPDIR")) / "system-data" / "applications";
}
fs::path recordings() {
  return fs::path(std::getenv("TMPDIR")) / "recordings";
}

// A program for Exec lines: writes its process ID, what its standard input, output and error are,
// its session's ID, and then every argument, each followed by a NUL, to recordings()/<name>; the
// file appears whole when done.
fs::path writeRecorder(const std::string& name) {
  auto shellQuoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const fs::path script = recordings() / (name + ".sh");
  const std::string out = (recordings() / name).string();
  writeBytes(script,
             "#!/bin/sh\n"
             "printf '%s\\0' \"$$\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
             "\"$(readlink /proc/$$/fd/2)\" \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$@\" > " +
                 shellQuoted(out + ".part") + " && mv " + shellQuoted(out + ".part") + " " +
                 shellQuoted(out) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The program of an Exec line in the desktop entry quoting, then escaped for the key file.
std::string execProgram(const fs::path& program) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted)
    escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

void writeEntry(const fs::path& folder, const std::string& id, const std::string& exec,
                const std::string& extra = "") {
  writeBytes(folder / (id + ".desktop"),
             "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n" + extra);
}

const char* const kFieldCodes[] = {"%f", "%F", "%u", "%U"};

constexpr const char* kFdRecorderId = "com.example.FdRecorder";
constexpr const char* kDeprecatedId = "com.example.Deprecated";
constexpr const char* kNoCodeId = "com.example.NoFieldCode";

// A program for Exec lines that writes what its standard input is and the numbers of its open
// descriptors, one a line, to recordings()/fds.
void writeFdRecorder() {
  const fs::path script = recordings() / "fds.sh";
  const std::string out = (recordings() / "fds").string();
  writeBytes(script,
             "#!/bin/sh\n"
             "{ readlink /proc/$$/fd/0; ls /proc/$$/fd; } > '" +
                 out + ".part' && mv '" + out + ".part' '" + out + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

void closeOnExecAllButStandard() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > STDERR_FILENO && flags != -1)
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string recorderId(const std::string& fieldCode) {
  return "com.example.Recorder" + fieldCode.substr(1);
}

// Every entry of the program is made before any test runs.
class DesktopEntries : public testing::Environment {
 public:
  void SetUp() override {
    ::setenv("XDG_DATA_DIRS", systemApplications().parent_path().c_str(), 1);
    for (const fs::path& folder : {userApplications(), systemApplications(), recordings()})
      fs::create_directories(folder);
    for (const std::string code : kFieldCodes) {
      const std::string id = recorderId(code);
      writeEntry(userApplications(), id, execProgram(writeRecorder(id)) + " " + code);
    }
    const std::string recorder = execProgram(writeRecorder("other"));
    writeEntry(systemApplications(), "com.example.SystemWide", recorder + " %f");
    writeEntry(systemApplications(), "com.example.Shadowed", recorder + " %f");
    writeEntry(userApplications(), "com.example.Shadowed", recorder + " %f");
    writeEntry(userApplications(), "com.example.NoProgram", "/nonexistent/program %f");
    writeEntry(userApplications(), "com.example.BadDirectory", recorder + " %f",
               "Path=/nonexistent/directory\n");
    // The program exists and may be executed, but its interpreter does not.
    const fs::path orphan = recordings() / "orphan.sh";
    writeBytes(orphan, "#!/nonexistent/interpreter\n");
    fs::permissions(orphan, fs::perms::owner_all);
    writeEntry(userApplications(), "com.example.NoInterpreter", execProgram(orphan) + " %f");
    // The desktop's launcher used to give these the folder or the bare name of the file.
    writeEntry(userApplications(), kDeprecatedId,
               execProgram(writeRecorder(kDeprecatedId)) + " %d %D %n %N %v %m %f");
    // A user's entry with Hidden=true deletes the ID; one GIO cannot launch makes way.
    writeEntry(systemApplications(), "com.example.HiddenOverride", recorder + " %f");
    writeEntry(userApplications(), "com.example.HiddenOverride", recorder + " %f", "Hidden=true\n");
    // The usual override: nothing but the group and Hidden=true, or a copy whose program is gone.
    writeEntry(systemApplications(), "com.example.HiddenAlone", recorder + " %f");
    writeBytes(userApplications() / "com.example.HiddenAlone.desktop",
               "[Desktop Entry]\nHidden=true\n");
    writeEntry(systemApplications(), "com.example.HiddenGone", recorder + " %f");
    writeEntry(userApplications(), "com.example.HiddenGone", "/nonexistent/program %f",
               "Hidden=true\n");
    // No field code: the file comes last, as the desktop's launcher gives it.
    writeEntry(userApplications(), kNoCodeId, execProgram(writeRecorder(kNoCodeId)) + " --open");
    writeEntry(userApplications(), "com.example.NoTryExec", recorder + " %f",
               "TryExec=/nonexistent/program\n");
    writeEntry(userApplications(), "com.example.TryExec", recorder + " %f", "TryExec=sh\n");
    writeEntry(userApplications(), "com.example.NoDisplay", recorder + " %f", "NoDisplay=true\n");
    writeEntry(userApplications(), "com.example.NotAnApplication", recorder + " %f", "Type=Link\n");
    writeEntry(systemApplications(), "com.example.BrokenOverride", recorder + " %f");
    writeEntry(userApplications(), "com.example.BrokenOverride", "/nonexistent/program %f");
    // Desktop file IDs with "-" name files in subfolders too.
    for (const fs::path& folder :
         {userApplications() / "com.example", systemApplications() / "vendor" / "tools"})
      fs::create_directories(folder);
    writeEntry(userApplications() / "com.example", "Sub", recorder + " %f");
    writeEntry(systemApplications() / "vendor" / "tools", "Deep", recorder + " %f");
    writeEntry(systemApplications(), "com.example-Both", recorder + " %f");
    writeEntry(userApplications() / "com.example", "Both", recorder + " %f");
    // Outlives the launch by far more than the launching worker waits for it.
    writeEntry(userApplications(), "com.example.Lingering", "/bin/sh -c \"sleep 0.5\" sh %f");
    writeFdRecorder();
    writeEntry(userApplications(), kFdRecorderId, execProgram(recordings() / "fds.sh") + " %f");
    // Our own descriptors close on exec; whatever the test runner left open must not hide
    // whether the launch keeps that true for the program.
    closeOnExecAllButStandard();
  }
};

[[maybe_unused]] testing::Environment* const entries =
    testing::AddGlobalTestEnvironment(new DesktopEntries);

struct Completion {
  std::optional<RunningApplication> application;
  std::optional<Error> error;
  bool onMainThread = true;
};

// Opens and waits for the completion, then until the workspace has let go of it: only then can
// it be sure that the completion does not come twice.
Completion openAndWait(Workspace& workspace, const std::vector<URL>& urls, const URL& app) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<Completion>>();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> released = held;
  workspace.open(urls, app, OpenConfiguration{},
                 [calls, done, held = std::move(held)](
                     std::optional<RunningApplication> application, std::optional<Error> error) {
                   if (calls->fetch_add(1) == 0)
                     done->set_value({std::move(application), std::move(error), isMainThread()});
                 });
  auto future = done->get_future();
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the completion never ran";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!released.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(released.expired()) << "the workspace still holds the completion";
  EXPECT_EQ(calls->load(), 1);
  return future.get();
}

// The lookup's answer, which must not be an error.
std::optional<URL> lookUp(Workspace& workspace, const std::string& bundleIdentifier) {
  auto found = workspace.urlForApplication(bundleIdentifier);
  EXPECT_TRUE(found) << found.error().description();
  return found ? *found : std::nullopt;
}

std::vector<std::string> waitForRecording(const fs::path& path) {
  (void)platform::testing::waitForFile(path, 30s);
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(readBytes(path));
  while (std::getline(in, field, '\0'))
    fields.push_back(field);
  fs::remove(path);
  return fields;
}

// While it runs, our standard input is a pipe that nobody writes to: a program that inherited it
// would block reading it, or steal what the user types.
class DesktopWorkspaceFieldCodeTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Our standard input may be closed (-1 then), in which case the pipe takes its number.
    savedStdin_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    if (ends[0] != STDIN_FILENO) {
      ::dup2(ends[0], STDIN_FILENO);
      ::close(ends[0]);
    } else {
      ::fcntl(STDIN_FILENO, F_SETFD, 0);
    }
    pipeWriter_ = ends[1];
  }
  void TearDown() override {
    if (savedStdin_ >= 0) {
      ::dup2(savedStdin_, STDIN_FILENO);
      ::close(savedStdin_);
    } else {
      ::close(STDIN_FILENO);
    }
    ::close(pipeWriter_);
  }

 private:
  int savedStdin_ = -1;
  int pipeWriter_ = -1;
};

// ThreadSanitizer starts a child of its own (its symbolizer) that lives as long as we do, so under
// it the check below, which waits until we have no child at all, cannot pass.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// The workspace reaps what it launches, a moment after the program exits. Waits for that
// without reaping anything itself, so a zombie left behind cannot be hidden by the test.
bool everyChildReaped() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_P(DesktopWorkspaceFieldCodeTest, PackagePathArrivesAsExactlyOneArgument) {
  DesktopWorkspace workspace;
  const std::string id = recorderId(GetParam());
  const auto app = lookUp(workspace, id);
  ASSERT_TRUE(app.has_value());

  const char* const names[] = {
      "plain.tessary-package",
      "with  two spaces.tessary-package",
      "quotes ' and \" and `ticks`.tessary-package",
      "$HOME ${x} $(id) ; & | < > * ? [a] ~ # !.tessary-package",
      "back\\slash and 100%f %U %%.tessary-package",
      "new\nline\tand tab.tessary-package",
      "\u00fcnic\u00f8de.tessary-package",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path package = fs::path(std::getenv("TMPDIR")) / name;
    fs::create_directory(package);

    const Completion completion = openAndWait(workspace, {URL::fileURL(package)}, *app);
    ASSERT_FALSE(completion.error.has_value()) << completion.error->description();
    ASSERT_TRUE(completion.application.has_value());
    EXPECT_FALSE(completion.onMainThread);
    const std::vector<std::string> recorded = waitForRecording(recordings() / id);
    if (!kUnderThreadSanitizer) {
      EXPECT_TRUE(everyChildReaped()) << "a launched program was left as a zombie";
    }
    ASSERT_EQ(recorded.size(), 6u) << "expected the pid, the standard streams, the session and one "
                                      "argument";
    EXPECT_EQ(recorded[0], std::to_string(completion.application->processIdentifier));
    EXPECT_EQ(recorded[1], "/dev/null");
    EXPECT_EQ(recorded[5], package.string());
  }
}

// The program must neither hold our output open (a `$(tessary-share ...)` would wait for it to
// quit, and its output would mix with ours) nor share our session.
TEST(DesktopWorkspaceTest, ProgramRunsInASessionOfItsOwnOnDevNull) {
  DesktopWorkspace workspace;
  const std::string id = recorderId("%f");
  const auto app = lookUp(workspace, id);
  ASSERT_TRUE(app.has_value());
  const fs::path package = fs::path(std::getenv("TMPDIR")) / "streams.tessary-package";
  fs::create_directory(package);
  const Completion completion = openAndWait(workspace, {URL::fileURL(package)}, *app);
  ASSERT_FALSE(completion.error.has_value()) << completion.error->description();
  const std::vector<std::string> recorded = waitForRecording(recordings() / id);
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[1], "/dev/null") << "standard input";
  EXPECT_EQ(recorded[2], "/dev/null") << "standard output";
  EXPECT_EQ(recorded[3], "/dev/null") << "standard error";
  EXPECT_EQ(recorded[4], recorded[0]) << "the program leads a session of its own";
}

TEST(DesktopWorkspaceTest, DeprecatedFieldCodesAreRemoved) {
  DesktopWorkspace workspace;
  const auto app = lookUp(workspace, kDeprecatedId);
  ASSERT_TRUE(app.has_value());
  const fs::path package = fs::path(std::getenv("TMPDIR")) / "deprecated.tessary-package";
  fs::create_directory(package);
  const Completion completion = openAndWait(workspace, {URL::fileURL(package)}, *app);
  ASSERT_FALSE(completion.error.has_value()) << completion.error->description();
  const std::vector<std::string> recorded = waitForRecording(recordings() / kDeprecatedId);
  ASSERT_EQ(recorded.size(), 6u) << "expected the package path as the only argument";
  EXPECT_EQ(recorded[5], package.string());
}

// An Exec line without a field code once started the application without the package, and the
// post reported success.
TEST(DesktopWorkspaceTest, ALineWithoutFieldCodesGetsThePackageLast) {
  DesktopWorkspace workspace;
  const auto app = lookUp(workspace, kNoCodeId);
  ASSERT_TRUE(app.has_value());
  const fs::path package = fs::path(std::getenv("TMPDIR")) / "no code.tessary-package";
  fs::create_directory(package);
  const Completion completion = openAndWait(workspace, {URL::fileURL(package)}, *app);
  ASSERT_FALSE(completion.error.has_value()) << completion.error->description();
  const std::vector<std::string> recorded = waitForRecording(recordings() / kNoCodeId);
  ASSERT_EQ(recorded.size(), 7u) << "expected --open and the package path";
  EXPECT_EQ(recorded[5], "--open");
  EXPECT_EQ(recorded[6], package.string());
}

// A lookup that cannot read where the answer lies must say so: "not installed" would send the
// person after the wrong problem.
TEST(DesktopWorkspaceTest, LookupThatCannotReadIsAnErrorNotAbsence) {
  DesktopWorkspace workspace;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    held.push_back(fd);
  const int openError = errno;
  auto found = workspace.urlForApplication(recorderId("%f"));
  for (const int fd : held)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(openError, EMFILE);
  ASSERT_FALSE(found) << "out of descriptors, the lookup answered as if it knew";
  EXPECT_EQ(found.error().domain, kPosixErrorDomain);
  EXPECT_EQ(found.error().code, EMFILE);
}

// Out of memory, the lookup and the launch fail like any other step; an abort would lose the
// post's report, and the host's exit status with it.
TEST(DesktopWorkspaceTest, RunningOutOfMemoryIsAnErrorNotAnAbort) {
  struct ExhaustedEnv final : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    Expected<std::string> readFile(const Path&) override { throw std::bad_alloc(); }
  } env(Env::Default());
  DesktopWorkspace workspace(env);
  auto found = workspace.urlForApplication(recorderId("%f"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, ENOMEM);
  const URL package = URL::fileURL(fs::path(std::getenv("TMPDIR")) / "x.tessary-package");
  const Completion completion = openAndWait(
      workspace, {package}, URL::fileURL(userApplications() / (recorderId("%f") + ".desktop")));
  EXPECT_FALSE(completion.application.has_value());
  ASSERT_TRUE(completion.error.has_value());
  EXPECT_EQ(completion.error->code, ENOMEM);
}

// A relative HOME gives no user's data folder; an empty one must not turn into the current
// directory, where anyone who can write may plant an entry.
TEST(DesktopWorkspaceTest, WithoutAUsableHomeTheCurrentDirectoryIsNeverSearched) {
  const fs::path here = fs::path(std::getenv("TMPDIR")) / "current-directory";
  fs::create_directories(here / "applications");
  {
    std::ofstream planted(here / "applications" / "com.example.Planted.desktop");
    planted << "[Desktop Entry]\nType=Application\nName=Planted\nExec=/bin/true %f\n";
  }
  struct RelativeHome final : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::optional<std::string> environmentVariable(std::string_view name) override {
      if (name == "XDG_DATA_HOME")
        return std::nullopt;
      if (name == "HOME")
        return std::string("relative/home");
      return EnvWrapper::environmentVariable(name);
    }
    Path homeDirectory() override { return "relative/home"; }
  } env(Env::Default());
  const fs::path saved = fs::current_path();
  fs::current_path(here);
  auto found = DesktopWorkspace(env).urlForApplication("com.example.Planted");
  fs::current_path(saved);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(found->has_value()) << "an entry in the current directory was taken";
}

TEST(DesktopWorkspaceTest, LookupBehindAFolderItMayNotSearchIsAnError) {
  const fs::path locked = fs::path(std::getenv("TMPDIR")) / "locked-data";
  fs::create_directories(locked / "applications");
  ::chmod(locked.c_str(), 0);
  struct LockedFolders final : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    fs::path folder;
    std::optional<std::string> environmentVariable(std::string_view name) override {
      if (name == "XDG_DATA_DIRS")
        return folder.string();
      return EnvWrapper::environmentVariable(name);
    }
  } env(Env::Default());
  env.folder = locked;
  DesktopWorkspace lockedOut(env);
  auto behindLock = lockedOut.urlForApplication("com.example.SystemWide");
  ::chmod(locked.c_str(), 0700);
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind this user";
  ASSERT_FALSE(behindLock);
  EXPECT_EQ(behindLock.error().code, EACCES);
}

INSTANTIATE_TEST_SUITE_P(FieldCodes, DesktopWorkspaceFieldCodeTest, testing::ValuesIn(kFieldCodes),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param + 1);
                         });

TEST(DesktopWorkspaceTest, ApplicationsAreFoundByDesktopFileIdInUserThenSystemFolders) {
  DesktopWorkspace workspace;
  const struct {
    std::string bundleIdentifier;
    std::optional<fs::path> expected;
  } cases[] = {
      {"com.example.Recorderf", userApplications() / "com.example.Recorderf.desktop"},
      {"com.example.SystemWide", systemApplications() / "com.example.SystemWide.desktop"},
      {"com.example.Shadowed", userApplications() / "com.example.Shadowed.desktop"},
      {"com.example.Absent", std::nullopt},
      {"", std::nullopt},
      // GIO skips an entry whose program does not exist, so it is never found.
      {"com.example.NoProgram", std::nullopt},
      {"com.example.HiddenOverride", std::nullopt},
      {"com.example.HiddenAlone", std::nullopt},
      {"com.example.HiddenGone", std::nullopt},
      // TryExec names a program that must exist; NoDisplay only keeps the entry out of menus.
      {"com.example.NoTryExec", std::nullopt},
      {"com.example.TryExec", userApplications() / "com.example.TryExec.desktop"},
      {"com.example.NoDisplay", userApplications() / "com.example.NoDisplay.desktop"},
      {"com.example.NotAnApplication", std::nullopt},
      {"com.example.BrokenOverride", systemApplications() / "com.example.BrokenOverride.desktop"},
      {"com.example-Sub", userApplications() / "com.example" / "Sub.desktop"},
      {"vendor-tools-Deep", systemApplications() / "vendor" / "tools" / "Deep.desktop"},
      // The user's folder comes first, whichever form the ID takes in it.
      {"com.example-Both", userApplications() / "com.example" / "Both.desktop"},
      // An identifier never reaches a file outside the applications folders' own names.
      {"com.example/../com.example.Recorderf", std::nullopt},
      {"..-applications-com.example.Recorderf", std::nullopt},
      {".-com.example.Recorderf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleIdentifier);
    const std::optional<URL> found = lookUp(workspace, c.bundleIdentifier);
    if (!c.expected) {
      EXPECT_FALSE(found.has_value()) << found->absoluteString();
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->isFileURL());
    EXPECT_EQ(found->path(), *c.expected);
  }
}

TEST(DesktopWorkspaceTest, LaunchFailuresReachTheCompletionAsErrors) {
  DesktopWorkspace workspace;
  const URL package = URL::fileURL(fs::path(std::getenv("TMPDIR")) / "x.tessary-package");
  const std::string entryErrors(kDesktopEntryErrorDomain), posixErrors(kPosixErrorDomain);
  const struct {
    const char* name;
    URL application;
    std::string domain;
    long code;
  } cases[] = {
      {"program cannot start in its folder",
       URL::fileURL(userApplications() / "com.example.BadDirectory.desktop"), posixErrors, ENOENT},
      // The program is there, so only starting it can tell.
      {"program has no interpreter",
       URL::fileURL(userApplications() / "com.example.NoInterpreter.desktop"), posixErrors, ENOENT},
      {"program missing", URL::fileURL(userApplications() / "com.example.NoProgram.desktop"),
       entryErrors, kDesktopEntryNotLaunchable},
      {"entry missing", URL::fileURL(userApplications() / "com.example.Gone.desktop"), posixErrors,
       ENOENT},
      {"not a file", *URL::parse("https://example.com/app.desktop"), posixErrors, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Completion completion = openAndWait(workspace, {package}, c.application);
    EXPECT_FALSE(completion.application.has_value());
    EXPECT_FALSE(completion.onMainThread);
    ASSERT_TRUE(completion.error.has_value());
    EXPECT_EQ(completion.error->domain, c.domain);
    EXPECT_EQ(completion.error->code, c.code) << completion.error->message;
    EXPECT_FALSE(completion.error->message.empty());
  }
}

TEST(DesktopWorkspaceTest, ProgramThatOutlivesTheLaunchIsReapedWhenItExits) {
  DesktopWorkspace workspace;
  const auto app = lookUp(workspace, "com.example.Lingering");
  ASSERT_TRUE(app.has_value());
  const fs::path package = fs::path(std::getenv("TMPDIR")) / "lingering.tessary-package";
  fs::create_directory(package);
  const Completion completion = openAndWait(workspace, {URL::fileURL(package)}, *app);
  ASSERT_FALSE(completion.error.has_value()) << completion.error->description();
  if (!kUnderThreadSanitizer) {
    EXPECT_TRUE(everyChildReaped()) << "a launched program was left as a zombie";
  }
}

// A descriptor that does not close on exec (one a parent process handed us, say) stays ours: the
// program gets the standard three and nothing else.
TEST(DesktopWorkspaceTest, ProgramGetsNoDescriptorButTheStandardOnes) {
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const int leaked = ::fcntl(inheritable, F_DUPFD, 100);
  ::close(inheritable);
  ASSERT_GE(leaked, 100);

  DesktopWorkspace workspace;
  const auto app = lookUp(workspace, kFdRecorderId);
  ASSERT_TRUE(app.has_value());
  const fs::path package = fs::path(std::getenv("TMPDIR")) / "fds.tessary-package";
  fs::create_directory(package);
  const Completion completion = openAndWait(workspace, {URL::fileURL(package)}, *app);
  ::close(leaked);
  ASSERT_FALSE(completion.error.has_value()) << completion.error->description();

  const fs::path recording = recordings() / "fds";
  (void)platform::testing::waitForFile(recording, 30s);
  std::istringstream lines(readBytes(recording));
  fs::remove(recording);
  std::string stdinTarget;
  ASSERT_TRUE(std::getline(lines, stdinTarget));
  EXPECT_EQ(stdinTarget, "/dev/null");
  std::string line;
  while (std::getline(lines, line))
    EXPECT_NE(line, std::to_string(leaked)) << "the program inherited a descriptor of ours";
}

}  // namespace
}  // namespace tessary::desktop
