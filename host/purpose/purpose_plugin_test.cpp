// The plugin in Debian's own Purpose library, as Dolphin's Share menu, Okular and Gwenview use
// it: the alternatives Purpose lists for what is shared, and the job it runs, with the real
// tessary-share behind it. Qt runs in this process; the plugin program and tessary-share are
// its children, with this run's folders, a session bus of its own and no display (tessary-share
// then posts without a sheet).

#include <sys/wait.h>

#include <KJob>
#include <Purpose/AlternativesModel>
#include <Purpose/Configuration>
#include <Purpose/Job>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <fstream>
#include <iostream>
#include <string_view>

#include "desktop/testing/PrivateBus.h"
#include "host/testing/ShareFixture.h"
#include "platform/testing/RandomBytes.h"
#include "platform/testing/WaitUntil.h"

namespace tessary::host::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "purpose_plugin_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

struct JobResult {
  bool finished = false;
  int error = -1;
  std::string errorText;
  QJsonObject output;
  unsigned long percent = 0;
};

// Each test's name is short: Qt's socket for the plugin lies in TMPDIR, which is this run's, and
// a socket's path has room for about a hundred bytes.
class Purpose : public ShareTest {
 public:
  void SetUp() override {
    // Qt and KDE's libraries are not built with ThreadSanitizer: it sees none of their locking,
    // reports their own threads' work as races and does not get the runs to their end.
    if (std::string_view(TESSARY_SANITIZER) == "thread")
      GTEST_SKIP() << "Qt is not built with ThreadSanitizer";
    ShareTest::SetUp();
    application();
    const fs::path runtime = root_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    bus_.emplace(desktop::testing::socketDirectory());
    use({"XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
         "XDG_DATA_DIRS=" TESSARY_PURPOSE_DATA ":/usr/share",
         "TESSARY_SHARE_PROGRAM=" TESSARY_SHARE_PROGRAM, "DISPLAY", "WAYLAND_DISPLAY"});
  }

  // This process's environment, which Purpose passes on, becomes the run's.
  void use(const std::vector<std::string>& extra) {
    for (const std::string& entry : environment(extra)) {
      const auto equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    for (const std::string& entry : extra) {
      if (entry.find('=') == std::string::npos)
        ::unsetenv(entry.c_str());
    }
  }

  static QJsonObject exportOf(const std::vector<fs::path>& files, const char* mimeType) {
    QJsonArray urls;
    for (const auto& file : files)
      urls.append(QUrl::fromLocalFile(QString::fromStdString(file.string())).toString());
    return {{"urls", urls}, {"mimeType", mimeType}};
  }

  // The plugin identifiers Purpose offers, the input set before the type as Dolphin does.
  static std::vector<std::string> alternatives(const QString& type, const QJsonObject& input) {
    ::Purpose::AlternativesModel model;
    model.setInputData(input);
    model.setPluginType(type);
    std::vector<std::string> ids;
    for (int row = 0; row < model.rowCount(); ++row)
      ids.push_back(model.index(row)
                        .data(::Purpose::AlternativesModel::PluginIdRole)
                        .toString()
                        .toStdString());
    return ids;
  }

  // Runs the job of `pluginId` to its end.
  static JobResult run(const QString& type, const QJsonObject& input, const QString& pluginId) {
    ::Purpose::AlternativesModel model;
    model.setInputData(input);
    model.setPluginType(type);
    int row = -1;
    for (int i = 0; i < model.rowCount(); ++i) {
      if (model.index(i).data(::Purpose::AlternativesModel::PluginIdRole).toString() == pluginId)
        row = i;
    }
    JobResult result;
    if (row < 0) {
      ADD_FAILURE() << pluginId.toStdString() << " is not offered";
      return result;
    }
    auto* configuration = model.configureJob(row);
    ::Purpose::Job* job = configuration->createJob();
    if (!job) {
      ADD_FAILURE() << "no job";
      return result;
    }
    QEventLoop loop;
    QObject::connect(job, &KJob::result, &loop, [&](KJob*) {
      result.finished = true;
      result.error = job->error();
      result.errorText = job->errorText().toStdString();
      result.output = job->output();
      result.percent = job->percent();
      loop.quit();
    });
    QTimer::singleShot(std::chrono::milliseconds(kChildPatience), &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    EXPECT_TRUE(result.finished) << "the job did not end";
    delete configuration;
    return result;
  }

  std::optional<desktop::testing::PrivateBus> bus_;
};

TEST_F(Purpose, Offers) {
  const auto pdf = alternatives("Export", exportOf({file("report.pdf")}, "application/pdf"));
  EXPECT_THAT(pdf, Contains("tessary-share"));
  // Purpose's own plugins are there too: this is the list Dolphin shows.
  EXPECT_THAT(pdf, Contains("emailplugin"));
  EXPECT_THAT(alternatives("Export", exportOf({file("photo.png")}, "image/png")),
              Contains("tessary-share"));
  EXPECT_THAT(alternatives("Export", exportOf({file("message.eml")}, "message/rfc822")),
              Contains("tessary-share"));
  writeFile(file("notes.txt"), "text");
  EXPECT_THAT(alternatives("Export", exportOf({file("notes.txt")}, "text/plain")),
              Not(Contains("tessary-share")));
  const QJsonObject link = {{"urls", QJsonArray{"https://example.com/a"}}, {"title", "A"}};
  EXPECT_THAT(alternatives("ShareUrl", link), Contains("tessary-share-link"));
  EXPECT_THAT(alternatives("ShareUrl", link), Not(Contains("tessary-share")));
}

TEST_F(Purpose, Files) {
  const fs::path pdf = file("a \"quoted\" report #1.pdf");
  const fs::path png = file("it's 100% a photo.png");
  fs::copy_file(file("report.pdf"), pdf);
  fs::copy_file(file("photo.png"), png);
  const JobResult result = run("Export", exportOf({pdf, png}, "application/pdf"), "tessary-share");
  ASSERT_EQ(result.error, 0) << result.errorText;
  const std::string package = result.output.value("package").toString().toStdString();
  ASSERT_TRUE(isPackageName(fs::path(package).filename().string())) << package;
  EXPECT_FALSE(result.output.contains("url")) << "Dolphin would open the package's folder";
  EXPECT_EQ(result.percent, 100u);
  EXPECT_THAT(names(checkedManifest(package)),
              UnorderedElementsAre(pdf.filename().string(), png.filename().string()));
  const auto launched = launches();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"1", package}));
}

TEST_F(Purpose, Link) {
  const QJsonObject link = {{"urls", QJsonArray{"https://example.com/a"}}, {"title", "A page"}};
  const JobResult result = run("ShareUrl", link, "tessary-share-link");
  // A link alone, with no note to go with it, is nothing tessary-share stores: it says so.
  EXPECT_EQ(result.error, 100);
  EXPECT_THAT(result.errorText, HasSubstr("nothing to share"));
  EXPECT_FALSE(launchedAtAll());
}

TEST_F(Purpose, Cancel) {
  // Only a person cancels the sheet: a stand-in ends as tessary-share does then.
  const fs::path standIn = root_ / "cancelled-share";
  writeFile(standIn, "#!/bin/sh\necho 'tessary-share: cancelled' >&2\nexit 3\n");
  fs::permissions(standIn, fs::perms::owner_all);
  use({"TESSARY_SHARE_PROGRAM=" + standIn.string()});
  const JobResult result =
      run("Export", exportOf({file("report.pdf")}, "application/pdf"), "tessary-share");
  EXPECT_EQ(result.error, 1) << "KIO::ERR_USER_CANCELED, which Dolphin does not report";
  EXPECT_FALSE(result.output.contains("package"));
}

// The framework kills the job while tessary-share copies a large file (the user closed the job,
// or the application that shared went away): the plugin and tessary-share end, neither is left
// behind running or as a zombie, nothing is handed over and no package is left.
TEST_F(Purpose, KilledWhileStoring) {
  const fs::path large = file("large.pdf");
  {
    const std::string block = platform::testing::randomBytes(1 << 20, 2);
    std::ofstream out(large, std::ios::binary);
    out << "%PDF-1.4\n";
    for (int i = 0; i < 1024; ++i)
      out << block;
  }
  ::Purpose::AlternativesModel model;
  model.setInputData(exportOf({large}, "application/pdf"));
  model.setPluginType("Export");
  int row = -1;
  for (int i = 0; i < model.rowCount(); ++i) {
    if (model.index(i).data(::Purpose::AlternativesModel::PluginIdRole).toString() ==
        "tessary-share")
      row = i;
  }
  ASSERT_GE(row, 0);
  auto* configuration = model.configureJob(row);
  ::Purpose::Job* job = configuration->createJob();
  ASSERT_TRUE(job);
  QEventLoop loop;
  unsigned long percentAtKill = 0;
  QObject::connect(job, &KJob::percentChanged, &loop, [&](KJob*, unsigned long percent) {
    if (percent > 0 && percent < 100 && percentAtKill == 0) {
      percentAtKill = percent;
      loop.quit();
    }
  });
  QObject::connect(job, &KJob::result, &loop, &QEventLoop::quit);
  QTimer::singleShot(std::chrono::milliseconds(kChildPatience), &loop, &QEventLoop::quit);
  job->start();
  loop.exec();
  // The plugin and tessary-share, while the copy runs.
  std::vector<pid_t> running;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string command = readAll(entry.path() / "cmdline");
    if (command.find(large.native()) != std::string::npos ||
        command.find("tessary-share-purpose") != std::string::npos)
      running.push_back(std::atoi(entry.path().filename().c_str()));
  }
  ASSERT_GT(percentAtKill, 0u) << "the copy was not under way";
  ASSERT_FALSE(running.empty());
  // Purpose's jobs cannot be killed (kill() answers false); the application that shared deletes
  // the job instead, which takes its process down with SIGKILL.
  if (!job->kill(KJob::Quietly))
    delete job;
  delete configuration;

  // The framework ends the plugin with SIGKILL, so tessary-share is orphaned and ends on the
  // plugin's death. The test is the subreaper and reaps it, as init would; what must not happen is
  // that either keeps running.
  const auto gone = [&] {
    for (const pid_t pid : running)
      ::waitpid(pid, nullptr, WNOHANG);
    return std::ranges::none_of(
        running, [](pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); });
  };
  EXPECT_TRUE(tessary::platform::testing::waitUntil(
      [&gone] {
        QCoreApplication::processEvents();
        return gone();
      },
      kChildPatience, std::chrono::milliseconds(10)))
      << "the plugin or tessary-share still runs";

  std::vector<fs::path> packages;
  for (const auto& entry : fs::recursive_directory_iterator(tmp())) {
    if (entry.path().extension() == ".tessary-package")
      packages.push_back(entry.path());
  }
  // A cancelled share is not handed over, and tessary-share, stopped by the plugin's death
  // before its manifest, takes away the package it had begun.
  const bool launched = launchedAtAll();
  EXPECT_FALSE(launched) << "the share went on after its job was killed";
  EXPECT_THAT(packages, IsEmpty()) << "a package cut short by the kill stayed behind";
  std::cout << "killed at " << percentAtKill << "%, " << packages.size()
            << (launched ? " package handed over\n" : " package(s) left unclaimed\n");
}

TEST_F(Purpose, Error) {
  const fs::path gone = file("gone \"away\".pdf");
  const JobResult result = run("Export", exportOf({gone}, "application/pdf"), "tessary-share");
  EXPECT_EQ(result.error, 100);
  EXPECT_THAT(result.errorText, HasSubstr("tessary-share"));
  EXPECT_THAT(result.errorText, HasSubstr(gone.filename().string()));
  EXPECT_FALSE(result.output.contains("package"));
  EXPECT_FALSE(launchedAtAll());
}

}  // namespace
}  // namespace tessary::host::testing
