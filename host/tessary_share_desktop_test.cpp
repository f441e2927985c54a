// End-to-end runs of the real tessary-share on a desktop: the window sheet on a display of the
// test's own, the progress line on a terminal, notifications through a private session bus, and
// the file-manager entries. Every part is started here and every wait is bounded.
//
// The cases that need a display skip unless they run under testing/with-display (CTest runs each
// one there, on a display of its own, since one of them ends its display).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "desktop/testing/PrivateBus.h"
#include "host/notify/ProgressLine.h"
#include "host/testing/ChildProcess.h"
#include "host/testing/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using tessary::desktop::testing::NotificationServer;
using tessary::desktop::testing::PrivateBus;
using tessary::host::testing::ChildResult;
using tessary::host::testing::lines;
using tessary::host::testing::readAll;
using tessary::host::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(std::getenv("TMPDIR")) / test->name();
    fs::remove_all(root_);
    for (const char* folder : {"home", "tmp", "data", "config", "state", "cache", "files"})
      fs::create_directories(root_ / folder);
    fs::copy(TESSARY_EXAMPLE_FILES, root_ / "files");
  }

  fs::path file(const std::string& name) const { return root_ / "files" / name; }
  fs::path dataHome() const { return root_ / "data"; }

  // The child's environment: the test's own folders, no display and no session bus unless
  // `extra` gives them.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                    "XDG_RUNTIME_DIR"};
    all.insert(all.end(), extra.begin(), extra.end());
    return tessary::host::testing::isolatedEnvironment(root_.string(), (root_ / "tmp").string(),
                                                       all);
  }

  // The display, session bus and toolkit settings of with-display, and those the sanitizer
  // presets add, for a child that is to show its sheet there.
  static std::vector<std::string> displayEnvironment() {
    std::vector<std::string> passed;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "GSK_RENDERER",
                             "GDK_DEBUG", "GIO_USE_VFS", "GIO_MODULE_DIR"}) {
      if (const auto value = variable(name))
        passed.push_back(std::string(name) + "=" + *value);
    }
    return passed;
  }

  static std::vector<std::string> command(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {TESSARY_SHARE_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }

  ChildResult share(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extra = {}) const {
    return tessary::host::testing::runChild(command(arguments), environment(extra));
  }

  // Every package made in the test's temporary folder.
  std::vector<fs::path> packages() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) {
      if (entry.path().extension() == ".tessary-package")
        found.push_back(entry.path());
    }
    return found;
  }

  // The bytes in the stored files of every package so far.
  std::uintmax_t storedSoFar() const {
    std::uintmax_t total = 0;
    std::error_code error;
    for (const auto& package : packages()) {
      for (const auto& stored : fs::directory_iterator(package / "Files", error)) {
        const auto size = fs::file_size(stored.path(), error);
        total += error ? 0 : size;
      }
    }
    return total;
  }

  nlohmann::json manifestOf(const ChildResult& result) const {
    const auto out = lines(result.standardOutput);
    if (out.empty()) {
      ADD_FAILURE() << "no package: " << result.standardError;
      return {};
    }
    return nlohmann::json::parse(readAll(fs::path(out.back()) / "Info.json"));
  }

  // A main application that exits at once, so that a post is handed over.
  void installApplication() const {
    writeFile(dataHome() / "applications" / "com.marlowen.Tessary.desktop",
              "[Desktop Entry]\nType=Application\nName=Tessary\nExec=/bin/true %f\n");
  }

  fs::path root_;
};

// ---- Which sheet.

TEST_F(DesktopTest, OnATerminalTheTerminalSheetAsks) {
  tessary::host::testing::Child child(command({file("report.pdf").string()}), environment(),
                                      tessary::host::testing::onATerminal());
  ASSERT_TRUE(child.waitForScreen("Ctrl-D at the start of a line posts")) << child.screen();
  child.type("\x04");
  const ChildResult result = child.finish();
  EXPECT_NE(result.status, 3) << result.standardError;
  EXPECT_EQ(packages().size(), 1u);
}

TEST_F(DesktopTest, WithoutATerminalTheSheetFollowsTheDisplay) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;  // -1: handed over or not, but a package
    const char* message;
  };
  // No display server answers here.
  const std::string unreachable = "DISPLAY=:4999";
  const Case cases[] = {
      {.what = "no display: posts at once",
       .arguments = {},
       .environment = {},
       .status = -1,
       .message = ""},
      {.what = "a display that cannot be opened: posts at once",
       .arguments = {},
       .environment = {unreachable},
       .status = -1,
       .message = ""},
      {.what = "--sheet=none",
       .arguments = {"--sheet=none"},
       .environment = {unreachable},
       .status = -1,
       .message = ""},
      {.what = "--sheet=desktop without a display",
       .arguments = {"--sheet=desktop"},
       .environment = {},
       .status = 2,
       .message = "--sheet=desktop needs a display"},
      {.what = "--sheet=desktop with a display that cannot be opened",
       .arguments = {"--sheet=desktop"},
       .environment = {unreachable},
       .status = 2,
       .message = "cannot open a display"},
      {.what = "--sheet=terminal on pipes",
       .arguments = {"--sheet=terminal"},
       .environment = {},
       .status = 2,
       .message = "--sheet=terminal needs standard input and standard error on a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    auto arguments = c.arguments;
    arguments.push_back(file("report.pdf").string());
    const ChildResult result = share(arguments, c.environment);
    EXPECT_THAT(result.standardError, HasSubstr(c.message));
    if (c.status < 0) {
      EXPECT_THAT(result.status, ::testing::AnyOf(0, 1)) << result.standardError;
      EXPECT_EQ(packages().size(), 1u);
    } else {
      EXPECT_EQ(result.status, c.status);
      EXPECT_THAT(packages(), IsEmpty());
      EXPECT_EQ(result.standardOutput, "");
    }
  }
}

// ---- Large posts, held still part-way.

// A file of `bytes` bytes that no file system stores as a hole.
void writeLargeFile(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'x');
  for (std::size_t i = 0; i < bytes / block.size(); ++i) {
    block[i % block.size()] = static_cast<char>('a' + i % 26);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The process this test started last with `name`, by its parent.
pid_t childNamed(const std::string& name) {
  pid_t found = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = readAll(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos ||
        stat.find("(" + name.substr(0, 15) + ")") == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == ::getpid())
      found = std::stoi(entry.path().filename().string());
  }
  return found;
}

constexpr std::size_t kLargeFile = std::size_t{300} << 20;

// ---- A session bus and a recording notification server, both the test's own.

// ---- The desktop sheet, through the real program on a display of the test's own.

class DesktopSheetTest : public DesktopTest {
 protected:
  void SetUp() override {
    if (!variable("TESSARY_TEST_XVFB_PID"))
      GTEST_SKIP() << "needs a display of its own: run under testing/with-display";
    DesktopTest::SetUp();
    // The display's session bus is the program's too: its notifications are recorded here.
    notifications_.emplace(variable("DBUS_SESSION_BUS_ADDRESS").value_or(""),
                           root_ / "notifications.jsonl", "reply", "body");
  }

  std::size_t notificationCount() const { return notifications_->calls().size(); }

  // Starts the sheet driver with `action` beside whatever the test runs.
  static std::future<ChildResult> drive(const std::vector<std::string>& action) {
    std::vector<std::string> driver = {"/usr/bin/python3", "-W", "ignore::DeprecationWarning",
                                       TESSARY_SHEET_DRIVER, "Tessary"};
    driver.insert(driver.end(), action.begin(), action.end());
    std::vector<std::string> driverEnvironment;
    for (char** e = environ; *e; ++e)
      driverEnvironment.emplace_back(*e);
    return std::async(std::launch::async, [driver, driverEnvironment] {
      return tessary::host::testing::runChild(driver, driverEnvironment);
    });
  }

  // Runs the program on pipes with the display, and the sheet driver beside it with `action`.
  // Answers the program's result; the driver's output goes to `driverOutput`.
  // `extra` adds to the program's environment.
  ChildResult shareThroughSheet(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& action,
                                std::string* driverOutput = nullptr,
                                const std::vector<std::string>& extra = {}) const {
    auto driven = drive(action);
    std::vector<std::string> env = displayEnvironment();
    env.insert(env.end(), extra.begin(), extra.end());
    ChildResult result = share(arguments, env);
    const ChildResult driverResult = driven.get();
    if (driverOutput)
      *driverOutput = driverResult.standardOutput;
    EXPECT_EQ(driverResult.status, 0) << driverResult.standardError << "\ntessary-share said:\n"
                                      << result.standardError;
    return result;
  }

  std::optional<NotificationServer> notifications_;
};

TEST_F(DesktopSheetTest, ListsTheAttachmentsWithTheirKinds) {
  writeFile(file("notes.txt"), "plain text\n");
  std::string rows;
  const ChildResult result = shareThroughSheet(
      {file("report.pdf").string(), file("photo.png").string(), file("notes.txt").string()},
      {"rows"}, &rows);
  ASSERT_FALSE(rows.empty());
  const auto names = nlohmann::json::parse(rows).get<std::vector<std::string>>();
  ASSERT_EQ(names.size(), 3u) << rows;
  EXPECT_THAT(names[0], ::testing::StartsWith("report.pdf, PDF document"));
  EXPECT_THAT(names[1], ::testing::StartsWith("photo.png, PNG image"));
  EXPECT_THAT(names[2], ::testing::StartsWith("notes.txt, "));
  EXPECT_THAT(names[2], ::testing::EndsWith("not shared"));
  EXPECT_EQ(manifestOf(result)["files"].size(), 2u);
}

TEST_F(DesktopSheetTest, TheNoteArrivesByteForByte) {
  const std::string note =
      "Grüße aus Köln — première partie,\nmit Zeilenumbruch.  \n\nZweiter Absatz: ça va, 東京\n";
  const ChildResult result = shareThroughSheet({file("report.pdf").string()}, {"post", note});
  EXPECT_EQ(manifestOf(result)["note"], note);
  // Started without a terminal: the outcome is told on the desktop as well.
  EXPECT_EQ(notificationCount(), 1u);
}

TEST_F(DesktopSheetTest, EveryWayOfCancellingEndsWithThreeAndNoPackage) {
  for (const char* action : {"escape", "cancel", "close"}) {
    SCOPED_TRACE(action);
    const ChildResult result = shareThroughSheet({file("report.pdf").string()}, {action});
    EXPECT_EQ(result.status, 3) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_THAT(packages(), IsEmpty());
    // A cancel was the user's own doing: no notification.
    EXPECT_EQ(notificationCount(), 0u);
  }
}

TEST_F(DesktopSheetTest, TheSheetShowsTheStoresProgress) {
  writeLargeFile(file("large.pdf"), kLargeFile);
  auto driven = drive({"watch-progress"});
  auto shared = std::async(std::launch::async, [this] {
    return share({file("large.pdf").string()}, displayEnvironment());
  });
  const auto deadline = std::chrono::steady_clock::now() + tessary::host::testing::kChildPatience;
  pid_t pid = -1;
  // The copy takes a moment only: the program is held still part-way through it, and let go a
  // piece at a time, until the sheet has shown what it was told.
  std::uintmax_t seen = 0;
  while (driven.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (pid < 0)
      pid = childNamed("tessary-share");
    const std::uintmax_t stored = storedSoFar();
    if (pid > 0 && stored > seen && stored < kLargeFile) {
      seen = stored;
      ::kill(pid, SIGSTOP);
      driven.wait_for(std::chrono::seconds(2));
      ::kill(pid, SIGCONT);
    }
  }
  const ChildResult driver = driven.get();
  const ChildResult result = shared.get();
  ASSERT_EQ(driver.status, 0) << driver.standardError;
  // GLib puts a no-break space between a size and its unit.
  EXPECT_THAT(driver.standardOutput, ::testing::StartsWith("Stored "));
  EXPECT_THAT(driver.standardOutput, HasSubstr(" of 314.6\u00a0MB"));
  EXPECT_THAT(result.status, ::testing::AnyOf(0, 1)) << result.standardError;
}

// The post hands the main application the startup ID that GTK gave the sheet as Post was
// pressed, under both names, whatever token the program itself was started with: only an ID of
// that press lets the desktop give the application's window the focus.
TEST_F(DesktopSheetTest, TheApplicationGetsTheSheetsStartupId) {
  const fs::path program = root_ / "recorder";
  const fs::path record = root_ / "launch";
  writeFile(program,
            "#!/bin/sh\nprintf '%s\\n' \"${DESKTOP_STARTUP_ID-unset}\" "
            "\"${XDG_ACTIVATION_TOKEN-unset}\" > '" +
                record.string() + ".part' && mv '" + record.string() + ".part' '" +
                record.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  writeFile(
      dataHome() / "applications" / "com.marlowen.Tessary.desktop",
      "[Desktop Entry]\nType=Application\nName=Tessary\nExec=\"" + program.string() + "\" %f\n");
  const struct {
    const char* inherited;
  } cases[] = {{nullptr},
               {"DESKTOP_STARTUP_ID=from-the-launcher"},
               {"XDG_ACTIVATION_TOKEN=from-the-launcher"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inherited ? c.inherited : "no token inherited");
    fs::remove(record);
    std::vector<std::string> extra;
    if (c.inherited)
      extra.push_back(c.inherited);
    const ChildResult result =
        shareThroughSheet({file("report.pdf").string()}, {"post", "focus"}, nullptr, extra);
    ASSERT_EQ(result.status, 0) << result.standardError;
    // The application runs in a session of its own: wait, within bounds, for its record.
    const auto deadline = std::chrono::steady_clock::now() + tessary::host::testing::kChildPatience;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(record)) << "the application was not started";
    const auto got = lines(readAll(record));
    ASSERT_EQ(got.size(), 2u);
    // GTK's startup IDs on X11 end in the time of the event that asked for them.
    EXPECT_THAT(got[0], HasSubstr("_TIME"));
    EXPECT_THAT(got[0], Not(HasSubstr("from-the-launcher")));
    EXPECT_EQ(got[1], got[0]);
  }
}

TEST_F(DesktopSheetTest, TheDisplayGoingAwayCancels) {
  const ChildResult result = shareThroughSheet({file("report.pdf").string()}, {"kill-display"});
  EXPECT_EQ(result.status, 3) << result.standardError;
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_THAT(packages(), IsEmpty());
}

// ---- Progress on a terminal.

TEST_F(DesktopTest, ALargePostShowsProgressOnATerminal) {
  writeLargeFile(file("large.pdf"), kLargeFile);
  tessary::host::testing::Child child(command({"--note", "n", file("large.pdf").string()}),
                                      environment(), tessary::host::testing::onATerminal());
  // The copy is too quick to outlast the line's delay on its own: the program is held still
  // part-way through it, and let go a piece at a time, until the line shows.
  const auto deadline = std::chrono::steady_clock::now() + tessary::host::testing::kChildPatience;
  // Until the child has started the program, it bears the test's name.
  pid_t pid = -1;
  while (pid < 0 && std::chrono::steady_clock::now() < deadline)
    pid = childNamed("tessary-share");
  ASSERT_GT(pid, 0);
  // Held still from the start and let go for moments only: on a loaded machine this test may not
  // run again until a copy it merely watched had ended.
  ::kill(pid, SIGSTOP);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGSTOP);
    const std::uintmax_t stored = storedSoFar();
    if (stored >= kLargeFile)
      break;
    held = stored > 0;
  }
  ASSERT_TRUE(held) << "the copy was never seen part-way";
  // Each hold lasts a tick of the program's progress timer, so that the next tick finds the post
  // a tick older but the copy no further on.
  std::uintmax_t seen = storedSoFar();
  bool shown = false;
  while (!shown && seen < kLargeFile && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(tessary::notify::ProgressLine::kInterval);
    ::kill(pid, SIGCONT);
    while (!(shown = child.waitForScreen("Storing ", std::chrono::milliseconds(0))) &&
           std::chrono::steady_clock::now() < deadline) {
      if (const std::uintmax_t stored = storedSoFar(); stored > seen) {
        seen = stored;
        ::kill(pid, SIGSTOP);
        break;
      }
    }
  }
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(shown) << "no line while the copy was held part-way: " << child.screen();
  const ChildResult result = child.finish();
  EXPECT_THAT(result.standardError, HasSubstr(" of 314.6 MB ("));
  // The line is cleared before the outcome is reported, which starts on a clean line.
  EXPECT_THAT(result.standardError, HasSubstr("\r\x1b[Ktessary-share: no Tessary application"));
}

TEST_F(DesktopTest, NoProgressOnAStandardErrorThatIsNoTerminal) {
  writeLargeFile(file("large.pdf"), kLargeFile);
  const ChildResult result = share({"--note", "n", file("large.pdf").string()});
  EXPECT_EQ(packages().size(), 1u);
  EXPECT_THAT(result.standardError, Not(HasSubstr("Storing")));
  EXPECT_THAT(result.standardError, Not(HasSubstr("\r")));
}

// ---- Notifications, through a private session bus.

class NotificationTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    bus_.emplace(root_);
  }
  std::string busVariable() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(); }

  std::optional<PrivateBus> bus_;
};

TEST_F(NotificationTest, ThePostsOutcomeIsNotifiedAsStandardErrorTellsIt) {
  struct Case {
    const char* what;
    bool application;
    std::vector<std::string> arguments;
    const char* summary;
  };
  const Case cases[] = {
      {.what = "handed over",
       .application = true,
       .arguments = {"--sheet=none", file("report.pdf").string(), file("photo.png").string()},
       .summary = "2 files shared with Tessary"},
      {.what = "not handed over",
       .application = false,
       .arguments = {"--sheet=none", file("report.pdf").string()},
       .summary = "Not shared with Tessary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dataHome() / "applications");
    if (c.application)
      installApplication();
    const fs::path record = root_ / (std::string(c.what) + ".jsonl");
    NotificationServer server(bus_->address(), record, "reply", "body");
    const ChildResult result = share(c.arguments, {busVariable()});
    // The program waits for the server's answer, so the call is recorded once it has ended.
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u) << result.standardError;
    EXPECT_EQ(calls[0]["summary"], c.summary);
    EXPECT_EQ(calls[0]["app_icon"], "com.marlowen.Tessary");
    if (c.application) {
      EXPECT_EQ(result.status, 0) << result.standardError;
    } else {
      // The body is the cause standard error gives, word for word.
      const std::string firstLine = lines(result.standardError).back();
      ASSERT_THAT(firstLine, ::testing::StartsWith("tessary-share: "));
      EXPECT_EQ(calls[0]["body"], firstLine.substr(std::string("tessary-share: ").size()));
    }
  }
}

// Started from a file manager, a run refused before its post tells the desktop user too, with
// the words of standard error.
TEST_F(NotificationTest, AwayFromATerminalARefusalIsNotifiedToo) {
  writeFile(file("notes.txt"), "plain text\n");
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"nothing to share", {"--sheet=none", file("notes.txt").string()}},
      {"a missing file", {"--sheet=none", file("missing.pdf").string()}},
      {"an unknown option", {"--no-such-option", file("report.pdf").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationServer server(bus_->address(), root_ / (std::string(c.what) + ".jsonl"), "reply",
                              "body");
    const ChildResult result = share(c.arguments, {busVariable()});
    EXPECT_EQ(result.status, 2) << result.standardError;
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u) << result.standardError;
    EXPECT_EQ(calls[0]["summary"], "Not shared with Tessary");
    std::string said;
    for (const std::string& line : lines(result.standardError)) {
      const std::string kName = "tessary-share: ";
      said +=
          (said.empty() ? "" : "\n") + (line.starts_with(kName) ? line.substr(kName.size()) : line);
    }
    EXPECT_EQ(calls[0]["body"], said);
  }
  EXPECT_THAT(packages(), IsEmpty());
}

TEST_F(NotificationTest, OnATerminalOnlyWithNotify) {
  const fs::path record = root_ / "calls.jsonl";
  NotificationServer server(bus_->address(), record, "reply", "body");
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify);
    std::vector<std::string> arguments = {"--note", "n", file("report.pdf").string()};
    if (notify)
      arguments.insert(arguments.begin(), "--notify");
    tessary::host::testing::Child child(command(arguments), environment({busVariable()}),
                                        tessary::host::testing::onATerminal());
    const ChildResult result = child.finish();
    EXPECT_EQ(server.calls().size(), notify ? 1u : 0u) << result.standardError;
  }
}

TEST_F(NotificationTest, AServerThatNeverAnswersDoesNotHoldThePost) {
  NotificationServer server(bus_->address(), root_ / "calls.jsonl", "silent", "body");
  installApplication();
  const ChildResult result = share({"--sheet=none", file("report.pdf").string()}, {busVariable()});
  // Ended of its own accord, not killed at the test's bound, with the post's own outcome.
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(server.calls().size(), 1u);
}

// ---- The file managers.

TEST_F(DesktopTest, DesktopActionsInstallRunningThisProgramAndRemove) {
  // No system data folder holds a Nemo action of ours, which would keep the user's out.
  const ChildResult installed = share({"--install-desktop-actions"},
                                      {"XDG_DATA_DIRS=" + (root_ / "no-system-data").string()});
  ASSERT_EQ(installed.status, 0) << installed.standardError;
  const auto written = lines(installed.standardOutput);
  ASSERT_EQ(written.size(), 4u) << installed.standardOutput;
  const fs::path script = dataHome() / "nautilus" / "scripts" / "Share with Tessary";
  EXPECT_EQ(written[0], "installed " + script.string());
  // The entries run this very program, by its full path.
  EXPECT_THAT(readAll(script), HasSubstr(fs::canonical(TESSARY_SHARE_PROGRAM).string()));
  EXPECT_THAT(packages(), IsEmpty());

  const ChildResult removed = share({"--remove-desktop-actions"});
  ASSERT_EQ(removed.status, 0) << removed.standardError;
  EXPECT_EQ(lines(removed.standardOutput).size(), 4u);
  EXPECT_EQ(lines(removed.standardOutput)[0], "removed " + script.string());
  EXPECT_FALSE(fs::exists(script));

  // A data folder that cannot be made is an error, said so.
  writeFile(root_ / "blocked", "");
  const ChildResult refused =
      share({"--install-desktop-actions"}, {"XDG_DATA_HOME=" + (root_ / "blocked").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.standardError, HasSubstr("tessary-share: "));
}

TEST_F(DesktopTest, TheNautilusSelectionKeepsANameWithALineBreak) {
  fs::copy_file(file("report.pdf"), file("two\nlines.pdf"));
  const std::string uris = "file://" + file("two%0Alines.pdf").string() + "\nfile://" +
                           file("photo.png").string() + "\n";
  const ChildResult result =
      share({"--nautilus-selection", "--sheet=none"},
            {"NAUTILUS_SCRIPT_SELECTED_URIS=" + uris,
             "NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + file("two").string() + "\n"});
  const nlohmann::json manifest = manifestOf(result);
  std::vector<std::string> names;
  for (const auto& entry : manifest["files"])
    names.push_back(entry["name"]);
  EXPECT_THAT(names, ElementsAre("two\nlines.pdf", "photo.png"));

  // Attachments beside the selection are refused before anything is made.
  const ChildResult mixed = share({"--nautilus-selection", file("report.pdf").string()},
                                  {"NAUTILUS_SCRIPT_SELECTED_URIS=" + uris});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_EQ(packages().size(), 1u);
}

}  // namespace
