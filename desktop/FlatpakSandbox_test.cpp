// How a sandboxed main application is told from a plain one and gets the package: against the
// real document portal on a bus of the test's own, with FUSE, and a real Flatpak built here from
// this machine's own files.

#include "desktop/FlatpakSandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/DesktopWorkspace.h"
#include "desktop/DocumentPortal.h"
#include "desktop/testing/FlatpakReceiver.h"
#include "desktop/testing/ScriptedPortal.h"
#include "platform/PosixEnv.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using platform::URL;
using platform::testing::freshTestDirectory;
using platform::testing::writeTestFile;
using testing::kDocumentPortal;
using testing::kPatience;
using testing::ReceiverFlatpak;
using testing::sandboxedRunDirectory;
using testing::SessionWithPortal;
using testing::whyNoFuse;

constexpr const char* kApplicationId = testing::kReceiverApplicationId;

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A package as the controller leaves it: Files/ with a file, and Info.json listing it.
fs::path makePackage(const fs::path& folder) {
  const fs::path package = folder / "0PACKAGE.tessary-package";
  fs::create_directories(package / "Files");
  writeTestFile(package / "Files" / "A1.pdf", "%PDF-1.4 the shared file\n");
  writeTestFile(package / "Info.json",
                R"({"files": [{"filename": "A1.pdf", "name": "report.pdf"}], "note": "n"})");
  return package;
}

// ---- Telling them apart, and the command line without forwarding.

TEST(FlatpakSandboxOf, TellsASandboxedApplicationFromAPlainOne) {
  using Sign = FlatpakSandbox::Sign;
  struct Case {
    const char* what;
    const char* entryPath;
    const char* entry;
    // The sandbox's ID; none for a plain application, or for a refusal when `refusal` is set.
    std::optional<std::string> id;
    Sign sign = Sign::exportsFolder;
    const char* refusal = nullptr;
  } cases[] = {
      {"plain", "/usr/share/applications/com.marlowen.Tessary.desktop",
       "[Desktop Entry]\nType=Application\nExec=tessary %f\n", std::nullopt},
      {"exported by flatpak",
       "/var/lib/flatpak/exports/share/applications/com.marlowen.Tessary.desktop",
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/flatpak run --branch=stable "
       "--arch=x86_64 --command=tessary --file-forwarding com.marlowen.Tessary @@ %f @@\n"
       "X-Flatpak=com.marlowen.Tessary\n",
       "com.marlowen.Tessary"},
      {"an exported entry copied elsewhere, still forwarding",
       "/home/u/.local/share/applications/com.marlowen.Tessary.desktop",
       "[Desktop Entry]\nType=Application\nExec=flatpak run --file-forwarding "
       "com.marlowen.Other @@u %U @@\n",
       "com.marlowen.Other", Sign::fileForwarding},
      {"exports folder without X-Flatpak: the Exec line names it",
       "/h/.local/share/flatpak/exports/share/applications/x.desktop",
       "[Desktop Entry]\nType=Application\nExec=flatpak run --command=t org.example.App %f\n",
       "org.example.App"},
      {"flatpak run without forwarding still runs in a sandbox",
       "/usr/share/applications/a.desktop",
       "[Desktop Entry]\nType=Application\nExec=flatpak run org.example.App %f\n",
       "org.example.App", Sign::flatpakRun},
      {"X-Flatpak beside a program of the host's own is a plain application",
       "/usr/share/applications/a.desktop",
       "[Desktop Entry]\nType=Application\nExec=tessary %f\nX-Flatpak=org.example.App\n",
       std::nullopt},
      // Before, the package went to the application that X-Flatpak named, or to the one that
      // the file's name gave, or the sandboxed application got a path it cannot see.
      {"X-Flatpak names another application than the one that runs",
       "/var/lib/flatpak/exports/share/applications/com.marlowen.Tessary.desktop",
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/flatpak run --branch=stable "
       "--file-forwarding org.example.Other @@ %f @@\nX-Flatpak=com.marlowen.Tessary\n",
       std::nullopt, Sign::exportsFolder,
       "its X-Flatpak key names \"com.marlowen.Tessary\", and its Exec line runs "
       "\"org.example.Other\""},
      {"exports folder with an Exec of its own",
       "/h/.local/share/flatpak/exports/share/applications/org.example.Named.desktop",
       "[Desktop Entry]\nType=Application\nExec=named %f\n", std::nullopt, Sign::exportsFolder,
       "its Exec line does not run flatpak"},
      {"flatpak without run", "/usr/share/applications/a.desktop",
       "[Desktop Entry]\nType=Application\nExec=flatpak --verbose %f\nX-Flatpak=a.b.C\n",
       std::nullopt, Sign::exportsFolder, "not flatpak run"},
      {"a value that flatpak would take as the application",
       "/var/lib/flatpak/exports/share/applications/com.marlowen.Tessary.desktop",
       "[Desktop Entry]\nType=Application\nExec=flatpak run --command tessary "
       "com.marlowen.Tessary %f\nX-Flatpak=com.marlowen.Tessary\n",
       std::nullopt, Sign::exportsFolder, "\"--command\" of flatpak run has no value"},
      {"an ID that would leave its folder", "/usr/share/applications/a.desktop",
       "[Desktop Entry]\nType=Application\nExec=flatpak run --file-forwarding ../../x @@ %f @@\n",
       std::nullopt, Sign::exportsFolder, "which is no application ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entry = DesktopEntry::parse(c.entry);
    ASSERT_TRUE(entry);
    const auto sandbox = flatpakSandboxOf(*entry, c.entryPath);
    if (c.refusal) {
      ASSERT_FALSE(sandbox);
      EXPECT_EQ(sandbox.error().code, kDesktopEntryNotLaunchable);
      EXPECT_NE(sandbox.error().message.find(c.refusal), std::string::npos)
          << sandbox.error().message;
      EXPECT_NE(sandbox.error().message.find(c.entryPath), std::string::npos)
          << sandbox.error().message;
      continue;
    }
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    ASSERT_EQ(sandbox->has_value(), c.id.has_value());
    if (*sandbox) {
      EXPECT_EQ((*sandbox)->applicationId, *c.id);
      EXPECT_EQ((*sandbox)->sign, c.sign);
    }
  }
}

// Which application a `flatpak run` line starts is certain only when every word before it is an
// option that flatpak knows, and a value sits after "=": flatpak takes the first word without a
// "-" as the application.
TEST(FlatpakRunOf, NamesTheApplicationOnlyWhenItIsCertain) {
  using Words = std::vector<std::string>;
  struct Case {
    Words command;
    std::optional<std::string> id;  // none: uncertain
    const char* why = "";
  } cases[] = {
      {{"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=tessary",
        "--file-forwarding", "com.marlowen.Tessary", "@@", "%f", "@@"},
       "com.marlowen.Tessary"},
      {{"flatpak", "--verbose", "run", "-vu", "--env=A=B", "--filesystem=host:ro", "--",
        "org.example.App", "--command", "x"},
       "org.example.App"},
      {{"flatpak", "-vv", "run", "--user", "org.example.App//stable"}, "org.example.App"},
      {{"flatpak", "run", "org.example.App/x86_64/beta", "--x"}, "org.example.App"},
      {{"flatpak", "run", "--command", "tessary", "com.marlowen.Tessary"},
       std::nullopt,
       "no value"},
      {{"flatpak", "run", "--branch", "stable", "com.marlowen.Tessary"}, std::nullopt, "no value"},
      {{"flatpak", "run", "--bogus", "com.marlowen.Tessary"}, std::nullopt, "does not take"},
      {{"flatpak", "run", "-x", "com.marlowen.Tessary"}, std::nullopt, "does not take"},
      {{"flatpak", "run", "--help", "com.marlowen.Tessary"}, std::nullopt, "does not take"},
      {{"flatpak", "run", "--arch=x86_64"}, std::nullopt, "names no application"},
      {{"flatpak", "run", "--"}, std::nullopt, "names no application"},
      {{"flatpak", "info", "run", "com.marlowen.Tessary"}, std::nullopt, "not flatpak run"},
      {{"flatpak", "com.marlowen.Tessary"}, std::nullopt, "not flatpak run"},
      {{"flatpak"}, std::nullopt, "without \"run\""},
      {{"flatpak", "run", "a b"}, std::nullopt, "no application ID"},
  };
  for (const Case& c : cases) {
    const auto run = flatpakRunOf(c.command);
    ASSERT_TRUE(run) << c.command.back();
    EXPECT_EQ(run->applicationId, c.id) << c.command.back() << ": " << run->whyUnknown;
    EXPECT_NE(run->whyUnknown.find(c.why), std::string::npos) << run->whyUnknown;
  }
  EXPECT_FALSE(flatpakRunOf({"tessary", "run", "com.marlowen.Tessary"}));
  EXPECT_FALSE(flatpakRunOf({}));
}

// Whether `flatpak run` would find the application it is asked for, read from installations of
// the test's own as flatpak lays them out: the user's in $XDG_DATA_HOME/flatpak, the default
// system one in $FLATPAK_SYSTEM_DIR, and one that $FLATPAK_CONFIG_DIR/installations.d defines.
TEST(WhyNotInstalled, FindsTheApplicationOnlyWhereFlatpakRunLooks) {
  const fs::path root = freshTestDirectory();
  const fs::path user = root / "data" / "flatpak", system = root / "system", extra = root / "extra",
                 config = root / "config";
  testing::deployFixtureApplication(user, "com.example.User");
  testing::deployFixtureApplication(system, "com.example.System", "x86_64", "stable");
  testing::deployFixtureApplication(extra, "com.example.Extra", "aarch64", "beta");
  // An application half removed: its "active" link leads nowhere.
  testing::deployFixtureApplication(user, "com.example.Gone");
  fs::remove_all(
      user / "app" / "com.example.Gone" / "x86_64" / "master" /
      fs::read_symlink(user / "app" / "com.example.Gone" / "x86_64" / "master" / "active"));
  fs::create_directories(config / "installations.d");
  writeTestFile(config / "installations.d" / "extra.conf",
                "# an installation on a second disk\n[Installation \"extra\"]\n"
                "DisplayName=Extra\nPath = " +
                    extra.string() + "\n\n[Other]\nPath=" + user.string() + "\n");
  // Only files named *.conf define installations.
  writeTestFile(config / "installations.d" / "old.conf.disabled",
                "[Installation \"old\"]\nPath=" + extra.string() + "\n");
  struct Installations final : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::map<std::string, std::string, std::less<>> variables;
    std::optional<std::string> environmentVariable(std::string_view name) override {
      if (auto found = variables.find(name); found != variables.end())
        return found->second;
      if (name.starts_with("FLATPAK_"))
        return std::nullopt;
      return EnvWrapper::environmentVariable(name);
    }
  } env(platform::Env::Default());
  env.variables = {{"XDG_DATA_HOME", (root / "data").string()},
                   {"FLATPAK_SYSTEM_DIR", system.string()},
                   {"FLATPAK_CONFIG_DIR", config.string()}};

  using Words = std::vector<std::string>;
  struct Case {
    Words run;  // after "flatpak run"
    // None when it is installed where the run looks; else what the refusal says.
    const char* refusal;
  } cases[] = {
      {{"com.example.User"}, nullptr},
      {{"--branch=master", "--arch=x86_64", "com.example.User"}, nullptr},
      {{"com.example.System"}, nullptr},
      {{"com.example.System//stable"}, nullptr},
      {{"--arch=aarch64", "com.example.Extra"}, nullptr},
      {{"--installation=extra", "com.example.Extra/aarch64/beta"}, nullptr},
      {{"--user", "--system", "com.example.System"}, nullptr},
      {{"com.example.Missing"}, "the Flatpak com.example.Missing is not installed in"},
      {{"--system", "com.example.User"}, "com.example.User is not installed in \"/"},
      {{"--installation=default", "com.example.Extra"}, "is not installed in \"/"},
      {{"--user", "com.example.System"}, "com.example.System is not installed in \"/"},
      {{"--branch=master", "com.example.System"}, "(branch master) is not installed"},
      {{"com.example.System/aarch64/stable"}, "(arch aarch64, branch stable) is not installed"},
      // The ref wins over the option.
      {{"--branch=stable", "com.example.User//beta"}, "(branch beta) is not installed"},
      {{"--installation=old", "com.example.Extra"}, "no installation is named \"old\""},
      {{"com.example.Gone"}, "com.example.Gone is not installed"},
  };
  for (const Case& c : cases) {
    Words command{"flatpak", "run"};
    command.insert(command.end(), c.run.begin(), c.run.end());
    SCOPED_TRACE(c.run.back());
    const auto run = flatpakRunOf(command);
    ASSERT_TRUE(run && run->applicationId) << (run ? run->whyUnknown : "not flatpak");
    const std::optional<std::string> why = whyNotInstalled(env, *run);
    if (!c.refusal) {
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
  }
  // Where a run looks, as the refusal names it: here every installation.
  const auto missing = whyNotInstalled(env, *flatpakRunOf({"flatpak", "run", "a.b.C"}));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("in \"" + user.string() + "\", \"" + system.string() + "\", \"" +
                          extra.string() + "\""),
            std::string::npos)
      << *missing;
}

TEST(WithoutFileForwarding, DropsTheOptionAndTheMarkersAndKeepsTheRest) {
  using Words = std::vector<std::string>;
  struct Case {
    Words command;
    Words expected;
  } cases[] = {
      {{"/usr/bin/flatpak", "run", "--branch=master", "--command=r", "--file-forwarding",
        "com.marlowen.Tessary", "-la", "@@", "/run/user/1/doc/ab/P.tessary-package", "@@"},
       {"/usr/bin/flatpak", "run", "--branch=master", "--command=r", "com.marlowen.Tessary", "-la",
        "/run/user/1/doc/ab/P.tessary-package"}},
      {{"flatpak", "run", "--file-forwarding", "a.b.C", "@@u", "/p", "@@", "--file-forwarding"},
       {"flatpak", "run", "a.b.C", "/p", "--file-forwarding"}},
      // Not flatpak: the words are the program's own.
      {{"tessary", "--file-forwarding", "@@", "/p"}, {"tessary", "--file-forwarding", "@@", "/p"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(withoutFileForwarding(c.command), c.expected);
}

// The path handed to the application is built from the portal's answer: one that could climb out
// of the mount point, or name it, is no document.
TEST(DocumentPortal, AnAnswerThatIsNoOneFolderIsNoDocument) {
  using namespace std::string_view_literals;
  for (const std::string_view id : {""sv, "."sv, ".."sv, "a/b"sv, "../x"sv, "a\0b"sv})
    EXPECT_FALSE(isDocumentId(id)) << id;
  for (const std::string_view id : {"4f2a9c1e"sv, "..."sv, ".hidden"sv})
    EXPECT_TRUE(isDocumentId(id)) << id;
}

TEST(SandboxPathOf, PutsTheRuntimeFoldersSharesBelowRunUser) {
  EXPECT_EQ(sandboxPathOf("/tmp/r/doc/ab/P", "/tmp/r", 1000), "/run/user/1000/doc/ab/P");
  EXPECT_EQ(sandboxPathOf("/run/user/7/app/a.b/P", "/run/user/7", 7), "/run/user/7/app/a.b/P");
  EXPECT_EQ(sandboxPathOf("/tmp/rx/doc", "/tmp/r", 1), "/tmp/rx/doc");
  EXPECT_EQ(sandboxPathOf("/elsewhere/P", "", 1), "/elsewhere/P");
}

// ---- The real document portal.

#define SKIP_WITHOUT_PORTAL(session)                                                    \
  if (auto why = whyNoFuse())                                                           \
    GTEST_SKIP() << *why;                                                               \
  if (!(session).mounted())                                                             \
    GTEST_SKIP() << "xdg-document-portal mounted nothing on " << (session).mountPoint() \
                 << " within " << kPatience.count() << " s: FUSE cannot mount here";

TEST(DocumentPortal, ExportsThePackageFolderWithItsFilesAndManifest) {
  SessionWithPortal session(true);
  SKIP_WITHOUT_PORTAL(session);
  const fs::path package = makePackage(freshTestDirectory());

  auto exported = exportFolderThroughDocumentPortal(getenv("DBUS_SESSION_BUS_ADDRESS"), package,
                                                    kApplicationId, std::chrono::seconds(10));
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_GE(exported->version, kDocumentPortalFolderVersion);
  EXPECT_EQ(exported->path,
            session.mountPoint() / exported->documentId / "0PACKAGE.tessary-package");
  // The application's own view, which Flatpak mounts in its sandbox, shows the whole package.
  const fs::path seen = session.mountPoint() / "by-app" / kApplicationId / exported->documentId /
                        "0PACKAGE.tessary-package";
  EXPECT_EQ(readWhole(seen / "Files" / "A1.pdf"), "%PDF-1.4 the shared file\n");
  EXPECT_EQ(readWhole(seen / "Info.json"), readWhole(package / "Info.json"));
  // It may delete what it imported.
  std::error_code error;
  EXPECT_TRUE(fs::remove(seen / "Files" / "A1.pdf", error)) << error.message();
  EXPECT_FALSE(fs::exists(package / "Files" / "A1.pdf"));

  // Through the launch's way in: the path inside the sandbox, and nothing moved.
  const fs::path second = makePackage(freshTestDirectory() / "second");
  auto delivery =
      deliverIntoSandbox(platform::Env::Default(), {kApplicationId, {}}, {URL::fileURL(second)});
  ASSERT_TRUE(delivery) << delivery.error().message;
  ASSERT_EQ(delivery->urls.size(), 1u);
  const std::string inside = delivery->urls[0].path().string();
  EXPECT_EQ(inside.rfind(sandboxedRunDirectory() + "/doc/", 0), 0u) << inside;
  EXPECT_NE(delivery->how.find("document portal"), std::string::npos) << delivery->how;
  EXPECT_TRUE(delivery->moved.empty());
  EXPECT_TRUE(fs::exists(second / "Info.json"));
}

// ---- A portal that errs, answers what it should not, or never answers.

// Each answer of a broken portal gives way to the application's own folder, with the portal's
// reason in the log's words, within the bound; only a portal that shows the document it names is
// taken at its word.
TEST(SandboxDelivery, APortalThatErrsOrIsSilentGivesWayToTheApplicationsFolder) {
  using testing::PortalScript;
  constexpr auto kBound = std::chrono::milliseconds(800);
  struct Case {
    const char* what;
    PortalScript script;
    const char* reason;  // in `how`; "" when the portal is taken
  } cases[] = {
      {"the version refused",
       {.versionMode = "error:org.freedesktop.DBus.Error.AccessDenied"},
       "AccessDenied"},
      {"no version property",
       {.versionMode = "error:org.freedesktop.DBus.Error.UnknownMethod"},
       "UnknownMethod"},
      {"the version as text", {.versionMode = "string"}, "version is of type s"},
      {"a portal too old for folders", {.version = 3}, "version 3"},
      {"the version never answered", {.versionMode = "silent"}, "did not answer within 800 ms"},
      {"the export refused",
       {.addMode = "error:org.freedesktop.DBus.Error.AccessDenied"},
       "AccessDenied"},
      {"no AddFull",
       {.addMode = "error:org.freedesktop.DBus.Error.UnknownMethod"},
       "UnknownMethod"},
      {"a reply of the wrong type", {.addMode = "signature"}, "did not export"},
      {"no document in the reply", {.addMode = "no-ids"}, "names no document"},
      {"the mount point as text", {.addMode = "string-mount"}, "names no document"},
      {"a document that is not there", {.id = "none"}, "shows no document none"},
      {"a document of another folder", {.infoMode = "other-path"}, "not the folder exported"},
      {"a document not granted", {.infoMode = "no-app"}, "is not granted to"},
      {"the document's info never answered", {.infoMode = "silent"}, "shows no document"},
      {"the export never answered", {.addMode = "silent"}, "did not answer within 800 ms"},
      {"a sound answer", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionWithPortal session(false);
    const fs::path mount = session.runtime() / "doc";
    testing::ScriptedPortal portal(session.busAddress(), mount,
                                   freshTestDirectory() / "portal.jsonl", c.script);
    const fs::path package = makePackage(freshTestDirectory());
    const auto start = std::chrono::steady_clock::now();
    auto delivery = deliverIntoSandbox(platform::Env::Default(), {kApplicationId, {}},
                                       {URL::fileURL(package)}, {.portalBound = kBound});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(delivery) << delivery.error().message;
    EXPECT_LT(took, kBound + std::chrono::seconds(2));
    ASSERT_EQ(delivery->urls.size(), 1u);
    const fs::path inside = delivery->urls[0].path();
    if (*c.reason == '\0') {
      EXPECT_EQ(inside,
                fs::path(sandboxedRunDirectory()) / "doc" / "4f2a9c1e" / package.filename());
      EXPECT_TRUE(delivery->moved.empty());
      EXPECT_TRUE(fs::exists(package / "Info.json"));
      const auto calls = portal.calls();
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[1]["app"], kApplicationId);
      EXPECT_EQ(calls[1]["flags"], 1 | 8);
      continue;
    }
    EXPECT_EQ(inside,
              fs::path(sandboxedRunDirectory()) / "app" / kApplicationId / package.filename());
    EXPECT_NE(delivery->how.find("own folder"), std::string::npos) << delivery->how;
    EXPECT_NE(delivery->how.find(c.reason), std::string::npos) << delivery->how;
    EXPECT_EQ(readWhole(fs::canonical(session.runtime()) / "app" / kApplicationId /
                        package.filename() / "Files" / "A1.pdf"),
              "%PDF-1.4 the shared file\n");
  }
}

// ---- Without the portal: the application's own folder.

// An Env whose renames cross file systems, as /tmp and $XDG_RUNTIME_DIR usually do.
class CrossDeviceEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::optional<platform::Error> moveItem(const platform::Path& from,
                                          const platform::Path& to) override {
    return platform::Error::posix(EXDEV, "cannot move " + from.string() + " to " + to.string());
  }
};

TEST(SandboxDelivery, WithoutAPortalThePackageMovesIntoTheApplicationsFolder) {
  SessionWithPortal session(false);
  CrossDeviceEnv crossDevice(platform::Env::Default());
  struct Case {
    const char* what;
    platform::Env& env;
  } cases[] = {{"rename", platform::Env::Default()}, {"copy across file systems", crossDevice}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path package = makePackage(freshTestDirectory());
    auto delivery = deliverIntoSandbox(c.env, {kApplicationId, {}}, {URL::fileURL(package)},
                                       {.portalBound = std::chrono::seconds(10)});
    ASSERT_TRUE(delivery) << delivery.error().message;
    const fs::path here =
        fs::canonical(session.runtime()) / "app" / kApplicationId / package.filename();
    ASSERT_EQ(delivery->urls.size(), 1u);
    EXPECT_EQ(delivery->urls[0].path(),
              fs::path(sandboxedRunDirectory()) / "app" / kApplicationId / package.filename());
    ASSERT_EQ(delivery->moved.size(), 1u);
    EXPECT_EQ(delivery->moved[0].first, package);
    EXPECT_EQ(delivery->moved[0].second, here);
    EXPECT_NE(delivery->how.find("own folder"), std::string::npos) << delivery->how;
    EXPECT_EQ(readWhole(here / "Files" / "A1.pdf"), "%PDF-1.4 the shared file\n");
    EXPECT_TRUE(fs::exists(here / "Info.json"));
    EXPECT_FALSE(fs::exists(package));
    fs::remove_all(here);
  }
}

TEST(SandboxDelivery, NoWayInIsAFailureAndThePackageStays) {
  SessionWithPortal session(false);
  // No runtime folder to share, and no portal on the bus.
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  const fs::path package = makePackage(freshTestDirectory());
  auto delivery =
      deliverIntoSandbox(platform::Env::Default(), {kApplicationId, {}}, {URL::fileURL(package)});
  ASSERT_FALSE(delivery);
  EXPECT_NE(delivery.error().message.find("cannot be made reachable"), std::string::npos)
      << delivery.error().message;
  EXPECT_NE(delivery.error().message.find("XDG_RUNTIME_DIR"), std::string::npos)
      << delivery.error().message;
  EXPECT_TRUE(fs::exists(package / "Files" / "A1.pdf"));
}

// A package that holds a link or a FIFO is handed to no sandbox, through the portal or the
// application's folder: the portal shows a link as a link, which inside resolves to a path of
// the sandbox's own, a file never shared where the application may read the home folder. Before,
// the package went over with the link in it. It stays, whole, and the message names the entry.
TEST(SandboxDelivery, APackageWithAnythingButFilesAndFoldersIsNotHandedOver) {
  const fs::path outside = freshTestDirectory() / "outside";
  writeTestFile(outside / "secret.txt", "not shared\n");
  struct Case {
    const char* what;
    bool portal;
    void (*plant)(const fs::path& files, const fs::path& outside);
    const char* named;
  } cases[] = {
      {"a file that is a link out of the package", false,
       [](const fs::path& files, const fs::path& out) {
         fs::create_symlink(out / "secret.txt", files / "B2.pdf");
       },
       "B2.pdf\", which is a symbolic link"},
      {"a folder that is a link out of the package", false,
       [](const fs::path& files, const fs::path& out) {
         fs::create_directories(files / "deeper");
         fs::create_directory_symlink(out, files / "deeper" / "more");
       },
       "more\", which is a symbolic link"},
      {"a FIFO", false,
       [](const fs::path& files, const fs::path&) {
         ASSERT_EQ(::mkfifo((files / "C3.pdf").c_str(), 0600), 0);
       },
       "C3.pdf\", which is neither a file nor a folder"},
      {"a link, with the document portal", true,
       [](const fs::path& files, const fs::path& out) {
         fs::create_symlink(out / "secret.txt", files / "B2.pdf");
       },
       "B2.pdf\", which is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionWithPortal session(c.portal);
    if (c.portal && !session.mounted())
      continue;  // the same rule holds before either way is tried
    const fs::path package = makePackage(freshTestDirectory());
    c.plant(package / "Files", outside);
    auto delivery =
        deliverIntoSandbox(platform::Env::Default(), {kApplicationId, {}}, {URL::fileURL(package)},
                           {.portalBound = std::chrono::seconds(10)});
    ASSERT_FALSE(delivery) << delivery->how;
    EXPECT_NE(delivery.error().message.find("is not handed to the sandbox of"), std::string::npos)
        << delivery.error().message;
    EXPECT_NE(delivery.error().message.find(c.named), std::string::npos)
        << delivery.error().message;
    EXPECT_EQ(readWhole(package / "Files" / "A1.pdf"), "%PDF-1.4 the shared file\n");
    EXPECT_FALSE(fs::exists(session.runtime() / "app" / kApplicationId / package.filename()));
  }
}

// ---- A real Flatpak: the example receiver as the main application, in a runtime made of this
// machine's own libraries, installed for the user in the test's own installation.

class RealFlatpak : public ::testing::Test {
 protected:
  // Builds and installs the runtime and the application once; an empty reason when it worked.
  static void SetUpTestSuite() {
    root_ = fs::path(std::getenv("TMPDIR")) / "flatpak";
    whyNot_ = ReceiverFlatpak::install(root_, TESSARY_RECEIVER_PROGRAM);
  }

  // Opens `package` with the exported entry and answers the receiver's report from inside its
  // sandbox, with the workspace's outcome.
  struct Handover {
    std::optional<platform::RunningApplication> application;
    std::optional<platform::Error> error;
    std::string receipt;
  };
  Handover handOver(const SessionWithPortal& session, const fs::path& package) {
    // The receipt goes to the application's own folder, which both sides see.
    const fs::path appFolder = session.runtime() / "app" / kApplicationId;
    fs::create_directories(appFolder);
    fs::remove(appFolder / "receipt");
    ::setenv("TESSARY_EXAMPLE_RECEIPT",
             (sandboxedRunDirectory() + "/app/" + kApplicationId + "/receipt").c_str(), 1);
    std::promise<Handover> done;
    DesktopWorkspace workspace;
    workspace.open({URL::fileURL(package)}, URL::fileURL(ReceiverFlatpak::exportedEntry(root_)), {},
                   [&done](std::optional<platform::RunningApplication> application,
                           std::optional<platform::Error> error) {
                     done.set_value({std::move(application), std::move(error), {}});
                   });
    Handover result = done.get_future().get();
    ::unsetenv("TESSARY_EXAMPLE_RECEIPT");
    if (result.error)
      return result;
    (void)platform::testing::waitForFile(appFolder / "receipt", kPatience);
    result.receipt = readWhole(appFolder / "receipt");
    return result;
  }

  static inline std::string whyNot_;
  static inline fs::path root_;
};

TEST_F(RealFlatpak, APackageArrivesWholeInsideTheSandbox) {
  // The receiver, built with ThreadSanitizer like everything else, writes no receipt from inside
  // the sandbox; the code under test here is this process's, which the other cases check.
  if (std::string_view(TESSARY_SANITIZER) == "thread")
    GTEST_SKIP() << "the receiver built with ThreadSanitizer does not run in Flatpak's sandbox";
  if (!whyNot_.empty())
    GTEST_SKIP() << "no Flatpak can be made here: " << whyNot_;
  struct Case {
    const char* what;
    bool portal;
    const char* insideBelow;
  } cases[] = {{"through the document portal", true, "/doc/"},
               {"through the application's folder", false, "/app/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionWithPortal session(c.portal);
    if (c.portal && !session.mounted())
      GTEST_SKIP() << "xdg-document-portal mounted nothing: FUSE cannot mount here";
    const fs::path package = makePackage(freshTestDirectory() / (c.portal ? "p" : "f"));
    Handover handover = handOver(session, package);
    ASSERT_FALSE(handover.error) << handover.error->message;
    ASSERT_TRUE(handover.application);
    EXPECT_NE(handover.application->delivery.find("Flatpak com.marlowen.Tessary"),
              std::string::npos)
        << handover.application->delivery;
    EXPECT_NE(handover.receipt.find("The package is sound."), std::string::npos)
        << handover.receipt;
    EXPECT_NE(handover.receipt.find("Files/A1.pdf (25 bytes)"), std::string::npos)
        << handover.receipt;
    EXPECT_NE(handover.receipt.find("received \"" + sandboxedRunDirectory() + c.insideBelow),
              std::string::npos)
        << handover.receipt;
  }
}

}  // namespace
}  // namespace tessary::desktop
