// The real tessary-share sharing with a main application that is a real Flatpak: the example
// receiver, installed in an installation of the test's own and found as a desktop finds it,
// through the exports in XDG_DATA_DIRS. The receiver checks the package from inside its sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/FlatpakReceiver.h"
#include "desktop/testing/ScriptedPortal.h"
#include "host/testing/ShareFixture.h"
#include "platform/testing/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using tessary::desktop::testing::kPatience;
using tessary::desktop::testing::kReceiverApplicationId;
using tessary::desktop::testing::PrivateBus;
using tessary::desktop::testing::ReceiverFlatpak;
using tessary::desktop::testing::sandboxedRunDirectory;
using tessary::desktop::testing::SessionWithPortal;
using tessary::desktop::testing::socketDirectory;
using tessary::host::testing::ChildResult;
using tessary::host::testing::readAll;
using tessary::host::testing::writeFile;
using ::testing::HasSubstr;

// The main application's entry as `flatpak install` exports it: Exec runs `flatpak run`, which
// forwards the files into the sandbox.
constexpr std::string_view kForwardingExec = "--file-forwarding com.marlowen.Tessary @@ %f @@";

class TessaryShareFlatpakTest : public tessary::host::testing::ShareTest {
 protected:
  // Builds and installs the receiver's Flatpak once, for the tests that run it; why it could
  // not be done, an empty text when it was.
  static const std::string& whyNoFlatpak() {
    static const std::string whyNot = [] {
      flatpakRoot_ = fs::path(std::getenv("TMPDIR")) / "flatpak";
      return ReceiverFlatpak::install(flatpakRoot_, TESSARY_RECEIVER_PROGRAM);
    }();
    return whyNot;
  }

  void SetUp() override {
    ShareTest::SetUp();
    // The user has no entry of the main application: only the Flatpak's exports have one.
    fs::remove_all(root_ / "data" / "applications");
  }

  // The environment of a desktop session with a Flatpak installation, the user's: its exports
  // (<installation>/exports/share) ahead of the system's data folders, as Flatpak's profile
  // script sets them. The system's installations are empty folders of the test's own, whatever
  // this machine has installed.
  std::vector<std::string> flatpakSession(const fs::path& exportedData,
                                          std::vector<std::string> extra = {}) const {
    extra.push_back("XDG_DATA_DIRS=" + exportedData.string() + ":/usr/local/share:/usr/share");
    extra.push_back("FLATPAK_USER_DIR=" + exportedData.parent_path().parent_path().string());
    extra.push_back("FLATPAK_SYSTEM_DIR=" + (root_ / "system-flatpak").string());
    extra.push_back("FLATPAK_CONFIG_DIR=" + (root_ / "flatpak-config").string());
    return extra;
  }

  // The main application's entry in the Flatpak exports `exportedData`, running `exec`.
  static void writeSandboxedEntry(const fs::path& exportedData, const std::string& exec) {
    writeFile(exportedData / "applications" / "com.marlowen.Tessary.desktop",
              "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + exec +
                  "\nX-Flatpak=com.marlowen.Tessary\n");
  }

  // The receiver deployed in a fixture installation of the test's own, which no Flatpak runs, and
  // its entry in that installation's exports, which it returns.
  fs::path deployReceiverWithItsEntry() const {
    const fs::path exports = root_ / "flatpak" / "exports" / "share";
    tessary::desktop::testing::deployFixtureApplication(root_ / "flatpak", kReceiverApplicationId);
    writeSandboxedEntry(exports,
                        "/usr/bin/flatpak run --branch=master --arch=x86_64 "
                        "--command=tessary-example-receiver " +
                            std::string(kForwardingExec));
    return exports;
  }

  // The receiver's report from inside the sandbox, in the application's own folder, which both
  // sides see; empty when none came.
  static std::string receiptIn(const SessionWithPortal& session) {
    const fs::path receipt = session.runtime() / "app" / kReceiverApplicationId / "receipt";
    (void)tessary::platform::testing::waitForFile(receipt, kPatience);
    return readAll(receipt);
  }

  static inline fs::path flatpakRoot_;
};

TEST_F(TessaryShareFlatpakTest, TheSandboxedApplicationGetsTheWholePackage) {
  if (const std::string& whyNot = whyNoFlatpak(); !whyNot.empty())
    GTEST_SKIP() << "no Flatpak can be made here: " << whyNot;
  // The entry as Flatpak exported it, under the name that tessary-share looks up: its bundle
  // identifier less the last component.
  const std::string entry = readAll(ReceiverFlatpak::exportedEntry(flatpakRoot_));
  ASSERT_THAT(entry, HasSubstr("\nX-Flatpak=com.marlowen.Tessary\n"));
  ASSERT_THAT(entry, HasSubstr("\nExec=/usr/bin/flatpak run "));
  ASSERT_THAT(entry, HasSubstr(std::string(kForwardingExec) + "\n"));

  struct Case {
    const char* what;
    bool portal;
    const char* insideBelow;
    const char* logged;
  } cases[] = {
      // First the way that needs no FUSE, so that it runs where the portal cannot.
      {"without a portal, through the application's folder", false, "/app/",
       "moved into the application's own folder"},
      {"through the document portal", true, "/doc/", "exported through the document portal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRoot(c.portal ? "portal" : "folder");
    fs::remove_all(root_ / "data" / "applications");
    SessionWithPortal session(c.portal);
    if (c.portal && !session.mounted())
      GTEST_SKIP() << "xdg-document-portal mounted nothing on " << session.mountPoint()
                   << " within " << kPatience.count() << " s: FUSE cannot mount here";
    const fs::path runtime = fs::canonical(session.runtime());

    const ChildResult result =
        share({"--note", "For the sandbox", file("report.pdf"), file("photo.png")},
              flatpakSession(ReceiverFlatpak::exportedData(flatpakRoot_),
                             {"XDG_RUNTIME_DIR=" + session.runtime().string(),
                              "DBUS_SESSION_BUS_ADDRESS=" + session.busAddress(),
                              "TESSARY_EXAMPLE_RECEIPT=" + sandboxedRunDirectory() + "/app/" +
                                  kReceiverApplicationId + "/receipt"}));
    ASSERT_EQ(result.status, 0) << result.standardError;
    // The log says which way the package went.
    const auto logFolder = logFolderOf(result.standardOutput);
    ASSERT_TRUE(logFolder) << result.standardOutput;
    EXPECT_THAT(readAll(*logFolder / tessary::host::testing::kLogFileName),
                HasSubstr("ShareExtension: handed over to the Flatpak com.marlowen.Tessary (its "
                          "entry is in a Flatpak installation's exports): " +
                          std::string(c.logged)));

    // Through the portal the package stays where it was made; into the application's folder it
    // moves, and the path printed is where it is now.
    const fs::path package =
        c.portal ? packageOf(result)
                 : fs::path(tessary::host::testing::lines(result.standardOutput).back());
    if (!c.portal) {
      EXPECT_EQ(package.parent_path(), runtime / "app" / kReceiverApplicationId);
      EXPECT_TRUE(tessary::host::testing::isPackageName(package.filename().string())) << package;
      // Nothing of it stays behind; the private folder it was made in may, empty.
      for (const auto& left : fs::directory_iterator(tmp()))
        EXPECT_TRUE(fs::is_empty(left.path())) << left.path();
    }
    const nlohmann::json manifest = checkedManifest(package);
    ASSERT_FALSE(manifest.is_null()) << "no readable Info.json in " << package;
    EXPECT_EQ(tessary::host::testing::names(manifest),
              (std::vector<std::string>{"report.pdf", "photo.png"}));

    const std::string receipt = receiptIn(session);
    EXPECT_THAT(receipt, HasSubstr("The package is sound."));
    EXPECT_THAT(receipt, HasSubstr("received \"" + sandboxedRunDirectory() + c.insideBelow));
    EXPECT_THAT(receipt, HasSubstr("/" + package.filename().string() + "\""));
    EXPECT_THAT(receipt, HasSubstr("\"note\": \"For the sandbox\""));
    for (const char* name : {"report.pdf", "photo.png"}) {
      EXPECT_THAT(receipt, HasSubstr("name: \"" + std::string(name) + "\"")) << receipt;
    }
  }
}

// With no portal and no folder the sandbox shares, nothing reaches the application: the post
// fails, says why, and the package stays whole where it was made. The entry is Flatpak's; the
// launch is never reached, so no Flatpak needs to run.
TEST_F(TessaryShareFlatpakTest, NoWayIntoTheSandboxFailsAndThePackageStays) {
  const fs::path exports = deployReceiverWithItsEntry();
  const fs::path notAFolder = root_ / "run-file";
  writeFile(notAFolder, "");
  const PrivateBus bus(socketDirectory());
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* reason;
  } cases[] = {
      {"no session bus, no XDG_RUNTIME_DIR", {}, "XDG_RUNTIME_DIR names no folder"},
      {"a bus without the portal, XDG_RUNTIME_DIR gone",
       {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
        "XDG_RUNTIME_DIR=" + (root_ / "gone").string()},
       "cannot resolve XDG_RUNTIME_DIR"},
      {"a bus without the portal, XDG_RUNTIME_DIR a file",
       {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_RUNTIME_DIR=" + notAFolder.string()},
       "run-file/app\": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult result = share({"--note", "x", file("report.pdf"), file("photo.png")},
                                     flatpakSession(exports, c.environment));
    EXPECT_EQ(result.status, 1) << result.standardError;
    EXPECT_THAT(result.standardError,
                HasSubstr("cannot be made reachable in the sandbox of com.marlowen.Tessary"));
    EXPECT_THAT(result.standardError, HasSubstr(c.reason));
    const fs::path package = packageOf(result);
    EXPECT_EQ(checkedManifest(package)["files"].size(), 2u);
    fs::remove_all(package.parent_path());
  }
}

// An entry that runs a Flatpak which is not installed where its `flatpak run` looks: nothing is
// exported or launched, the post fails saying so and naming the package, and the package stays
// whole where it was made. Before, `flatpak run` was started, failed on its own after the
// package had moved into the sandbox's folder, and the post said it was handed over.
TEST_F(TessaryShareFlatpakTest, AFlatpakThatIsNotInstalledGetsNoPackage) {
  if (const std::string& whyNot = whyNoFlatpak(); !whyNot.empty())
    GTEST_SKIP() << "no Flatpak can be made here: " << whyNot;
  const fs::path runtime = socketDirectory();
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string exec =
      "/usr/bin/flatpak run --command=tessary-example-receiver --file-forwarding ";
  struct Case {
    const char* what;
    std::string runs;  // after the options above
    const char* id;
    std::string reason;
  } cases[] = {
      {"another application", "com.marlowen.TessaryBeta", "com.marlowen.TessaryBeta",
       "the Flatpak com.marlowen.TessaryBeta is not installed in \""},
      {"another branch", "--branch=stable com.marlowen.Tessary", kReceiverApplicationId,
       "(branch stable) is not installed"},
      {"another architecture", "com.marlowen.Tessary/aarch64/master", kReceiverApplicationId,
       "(arch aarch64, branch master) is not installed"},
      {"the system's installations, where it is the user's", "--system com.marlowen.Tessary",
       kReceiverApplicationId, "is not installed in \"" + (root_ / "system-flatpak").string()},
      {"an installation that is not defined", "--installation=extra com.marlowen.Tessary",
       kReceiverApplicationId, "no installation is named \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The user's own entry, ahead of the installation's exports.
    writeFile(root_ / "data" / "applications" / "com.marlowen.Tessary.desktop",
              "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + exec + c.runs +
                  " @@ %f @@\nX-Flatpak=" + c.id + "\n");
    const ChildResult result = share({"--note", "x", file("report.pdf")},
                                     flatpakSession(ReceiverFlatpak::exportedData(flatpakRoot_),
                                                    {"XDG_RUNTIME_DIR=" + runtime.string()}));
    EXPECT_EQ(result.status, 1) << result.standardError;
    const fs::path package = packageOf(result);
    EXPECT_THAT(result.standardError, HasSubstr(c.reason));
    EXPECT_THAT(result.standardError, HasSubstr("\"" + package.string() + "\" is not handed over"));
    EXPECT_THAT(result.standardError, HasSubstr("the package stays in place"));
    EXPECT_EQ(checkedManifest(package)["files"].size(), 1u);
    EXPECT_FALSE(fs::exists(runtime / "app" / c.id / package.filename()));
    fs::remove_all(package.parent_path());
  }
}

}  // namespace

// An entry whose Exec line does not say for certain which application runs, or runs another one
// than its X-Flatpak key names: the package is handed to no sandbox, the post fails saying why,
// and the package stays where it was made. Before, it went to the application that X-Flatpak
// named, which was not the one started.
TEST_F(TessaryShareFlatpakTest, AnEntryWhoseApplicationIsNotCertainGetsNoPackage) {
  const fs::path exports = root_ / "flatpak" / "exports" / "share";
  const fs::path runtime = socketDirectory();
  fs::permissions(runtime, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::string exec;
    const char* reason;
  } cases[] = {
      {"X-Flatpak names another application",
       "/usr/bin/flatpak run --branch=master --file-forwarding org.example.Other @@ %f @@",
       "its X-Flatpak key names \"com.marlowen.Tessary\", and its Exec line runs "
       "\"org.example.Other\""},
      {"a value that flatpak takes as the application",
       "/usr/bin/flatpak run --command tessary-example-receiver " + std::string(kForwardingExec),
       "\"--command\" of flatpak run has no value after \"=\""},
      {"flatpak without run", "/usr/bin/flatpak --verbose %f", "not flatpak run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSandboxedEntry(exports, c.exec);
    const ChildResult result =
        share({"--note", "x", file("report.pdf")},
              flatpakSession(exports, {"XDG_RUNTIME_DIR=" + runtime.string()}));
    EXPECT_EQ(result.status, 1) << result.standardError;
    EXPECT_THAT(result.standardError, HasSubstr("starts a Flatpak whose application is not "
                                                "certain"));
    EXPECT_THAT(result.standardError, HasSubstr(c.reason));
    EXPECT_THAT(result.standardError, HasSubstr("the package stays in place"));
    const fs::path package = packageOf(result);
    EXPECT_EQ(checkedManifest(package)["files"].size(), 1u);
    EXPECT_FALSE(fs::exists(runtime / "app" / kReceiverApplicationId / package.filename()));
    fs::remove_all(package.parent_path());
  }
}

// A document portal that never answers costs the post its bound, no more: with no folder the
// sandbox shares either, the post fails saying so, and the package stays whole where it was made.
TEST_F(TessaryShareFlatpakTest, ASilentPortalEndsThePostInItsBoundAndThePackageStays) {
  const fs::path exports = deployReceiverWithItsEntry();
  const PrivateBus bus(socketDirectory());
  const tessary::desktop::testing::ScriptedPortal portal(
      bus.address(), root_ / "doc", root_ / "portal.jsonl", {.addMode = "silent"});
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result = share(
      {"--note", "x", file("report.pdf")},
      flatpakSession(exports, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_RUNTIME_DIR="}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, 1) << result.standardError;
  // The portal's bound is 5 s.
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_THAT(result.standardError, HasSubstr("the document portal did not answer within 5 s"));
  EXPECT_THAT(result.standardError, HasSubstr("the package stays in place"));
  EXPECT_EQ(checkedManifest(packageOf(result))["files"].size(), 1u);
}
