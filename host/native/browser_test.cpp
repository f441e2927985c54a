// The extensions in the real programs: Chromium and Firefox headless, each with a fresh profile
// that holds the extension and our host manifest, and a PDF from a server of the test's own. The
// extension's start-up script shares the PDF as the toolbar button would, with a note, so that no
// sheet is shown; the main application is the fixture's recorder.

#include <unistd.h>

#include "host/native/testing/BrowserFixture.h"

namespace tessary::testing {
namespace {

using nlohmann::json;

constexpr const char kTitle[] = "Quarterly report – Q3";
constexpr const char kNote[] = "from the browser";

class BrowserShareTest : public ShareTest {
 public:
  // The start-up script: share the PDF at `url` as the toolbar button would on its page.
  static std::string startup(const std::string& url) {
    return "import { sharePdf } from \"./background.js\";\n"
           "sharePdf(" +
           json(url).dump() + ", " + json(kTitle).dump() + ", { note: " + json(kNote).dump() +
           " }).then((reply) => console.log(\"" + std::string(kReplyMark) +
           "\" + JSON.stringify(reply) + \"" + std::string(kReplyEnd) + "\"));\n";
  }

  // The run's environment, with a temporary folder short enough for the browser's sockets; the
  // host and tessary-share inherit it, so the package is made there.
  std::vector<std::string> browserEnvironment() const {
    return environment({"TESSARY_SHARE_PROGRAM=" TESSARY_SHARE_PROGRAM,
                        "TMPDIR=" + shortTemporary_.path().string()});
  }
  ShortTemporaryFolder shortTemporary_;

  // The reply is an outcome that handed over one package, which holds the PDF with its link and
  // title as one item, and the note.
  void expectOnePdfItem(const json& reply, const std::string& url, const std::string& pdf) {
    ASSERT_TRUE(reply.is_object()) << "no reply from the host";
    ASSERT_EQ(reply["type"], "outcome") << reply;
    EXPECT_EQ(reply["status"], 0) << reply;
    ASSERT_TRUE(reply["package"].is_string()) << reply;
    const fs::path package = reply["package"].get<std::string>();
    const auto launched = launches();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].back(), package.string());
    const json manifest = checkedManifest(package);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest["note"], kNote);
    ASSERT_EQ(manifest["files"].size(), 1u) << manifest;
    const auto& entry = manifest["files"][0];
    EXPECT_EQ(entry["url"], url);
    EXPECT_EQ(entry["title"], kTitle);
    EXPECT_EQ(entry["name"], "report.pdf");
    EXPECT_EQ(readAll(package / "Files" / entry["filename"].get<std::string>()), pdf);
  }
};

TEST_F(BrowserShareTest, ChromiumSharesAPdfWithItsLinkAndTitle) {
  const fs::path chromium = programOnPath({"chromium", "chromium-browser"});
  if (chromium.empty())
    GTEST_SKIP() << "Chromium is not installed";
  const std::string pdf = readAll(file("report.pdf"));
  PdfServer server(pdf);
  const std::string url = server.url("/papers/report.pdf");

  const fs::path extension = root_ / "extension";
  copyExtensionWithStartup(TESSARY_WEBEXTENSION_DIR, extension, startup(url));
  const fs::path profile = root_ / "chromium";
  fs::create_directories(profile / "NativeMessagingHosts");
  fs::copy_file(TESSARY_CHROMIUM_HOST_MANIFEST,
                profile / "NativeMessagingHosts" / (TESSARY_NATIVE_HOST_NAME ".json"));
  // Downloads go to a folder of the run's own, without asking.
  const fs::path downloads = root_ / "downloads";
  fs::create_directories(profile / "Default");
  writeFile(profile / "Default" / "Preferences",
            json{{"download",
                  {{"default_directory", downloads.string()}, {"prompt_for_download", false}}}}
                .dump());

  std::vector<std::string> command = {
      chromium.string(), "--headless=new", "--user-data-dir=" + profile.string(), "--no-first-run",
      "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
      // Recent builds load an unpacked extension from the command line only when told to.
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--load-extension=" + extension.string(), "about:blank"};
  // Chromium refuses to start as root with its sandbox.
  if (::geteuid() == 0)
    command.insert(command.begin() + 1, "--no-sandbox");
  BrowserRun browser(command, browserEnvironment());
  const json reply = browser.reply();
  EXPECT_TRUE(reply.is_object()) << browser.output();
  expectOnePdfItem(reply, url, pdf);
  EXPECT_TRUE(fs::exists(downloads / "report.pdf"));
  EXPECT_EQ(server.requests(), 1);
}

// Without geckodriver the test cannot drive Firefox; its copy of the extension shares at
// start-up instead. Firefox takes an unsigned extension in the profile's extensions folder when
// the profile's preferences allow it.
TEST_F(BrowserShareTest, FirefoxSharesAPdfWithItsLinkAndTitle) {
  const fs::path firefox = programOnPath({"firefox-esr", "firefox"});
  if (firefox.empty())
    GTEST_SKIP() << "Firefox is not installed";
  const std::string pdf = readAll(file("report.pdf"));
  PdfServer server(pdf);
  const std::string url = server.url("/papers/report.pdf");

  const fs::path extension = root_ / "extension";
  copyExtensionWithStartup(TESSARY_WEBEXTENSION_DIR, extension, startup(url));
  const fs::path profile = root_ / "firefox";
  fs::create_directories(profile / "extensions");
  zipFolder(extension, profile / "extensions" / (TESSARY_BROWSER_EXTENSION_ID ".xpi"));
  // Firefox reads a user's host manifests from ~/.mozilla/native-messaging-hosts.
  const fs::path hosts = root_ / "home" / ".mozilla" / "native-messaging-hosts";
  fs::create_directories(hosts);
  fs::copy_file(TESSARY_MOZILLA_HOST_MANIFEST, hosts / (TESSARY_NATIVE_HOST_NAME ".json"));
  const fs::path downloads = root_ / "downloads";
  fs::create_directories(downloads);
  writeFile(profile / "user.js", mozillaPreferences() + "user_pref(\"browser.download.dir\", " +
                                     json(downloads.string()).dump() +
                                     ");\n"
                                     "user_pref(\"browser.download.folderList\", 2);\n"
                                     "user_pref(\"browser.download.useDownloadDir\", true);\n");

  BrowserRun browser(
      {firefox.string(), "--headless", "--no-remote", "--profile", profile.string(), "about:blank"},
      browserEnvironment());
  const json reply = browser.reply();
  EXPECT_TRUE(reply.is_object()) << browser.output();
  expectOnePdfItem(reply, url, pdf);
  EXPECT_TRUE(fs::exists(downloads / "report.pdf"));
}

}  // namespace
}  // namespace tessary::testing
