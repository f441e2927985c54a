// The extensions in the real programs: Chromium and Firefox headless, each with a fresh profile
// that holds the extension and our host manifest, and a PDF from a server of the test's own. The
// extension's start-up script shares the PDF as the toolbar button would, with a note, so that no
// sheet is shown; the main application is the fixture's recorder.

#include <unistd.h>

#include "host/native/testing/BrowserFixture.h"

namespace tessary::host::testing {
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

// Thunderbird headless with an empty local Inbox. Its copy of the mail extension puts one message
// with a PDF attachment there, then shares the message and the attachment. A mailbox written
// beside Thunderbird would not do: without its summary file (Inbox.msf) Thunderbird lists no
// message of a local folder until the folder is updated, which only the folder pane, fetching
// mail or an import does.
TEST_F(BrowserShareTest, ThunderbirdSharesAMessageAndItsPdfAttachment) {
  const fs::path thunderbird = programOnPath({"thunderbird"});
  if (thunderbird.empty())
    GTEST_SKIP() << "Thunderbird is not installed";
  const std::string pdf = readAll(file("report.pdf"));
  std::string encoded;
  {
    // The attachment, base64 in lines of 76, as a mail client writes it.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (std::size_t i = 0; i < pdf.size(); i += 3) {
      std::uint32_t g = static_cast<unsigned char>(pdf[i]) << 16;
      if (i + 1 < pdf.size())
        g |= static_cast<unsigned char>(pdf[i + 1]) << 8;
      if (i + 2 < pdf.size())
        g |= static_cast<unsigned char>(pdf[i + 2]);
      flat += kAlphabet[g >> 18 & 63];
      flat += kAlphabet[g >> 12 & 63];
      flat += i + 1 < pdf.size() ? kAlphabet[g >> 6 & 63] : '=';
      flat += i + 2 < pdf.size() ? kAlphabet[g & 63] : '=';
    }
    for (std::size_t i = 0; i < flat.size(); i += 76)
      encoded += flat.substr(i, 76) + "\r\n";
  }
  const std::string message =
      "From: Ana <ana@example.org>\r\nTo: Ben <ben@example.org>\r\n"
      "Subject: Invoice for March\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
      "Message-ID: <invoice-1@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe invoice is attached.\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      encoded + "--b1--\r\n";

  const fs::path profile = root_ / "thunderbird";
  const fs::path local = profile / "Mail" / "Local Folders";
  fs::create_directories(local);
  writeFile(local / "Inbox", "");
  const std::string startup =
      "import { shareMessage, shareAttachment } from \"./background.js\";\n"
      "const log = (reply) => console.log(\"" +
      std::string(kReplyMark) + "\" + JSON.stringify(reply) + \"" + std::string(kReplyEnd) +
      "\");\n"
      "async function run() {\n"
      // The accounts' folders appear a moment after the extension starts.
      "  let inbox;\n"
      "  for (let i = 0; i < 100 && !inbox; ++i) {\n"
      "    [inbox] = await messenger.folders.query({ specialUse: [\"inbox\"] });\n"
      "    if (!inbox) {\n"
      "      await new Promise((done) => setTimeout(done, 100));\n"
      "    }\n"
      "  }\n"
      "  if (!inbox) {\n"
      "    return log({ type: \"error\", message: \"no local Inbox\" });\n"
      "  }\n"
      "  const file = new File([" +
      json(message).dump() +
      "], \"invoice.eml\", { type: \"message/rfc822\" });\n"
      "  const header = await messenger.messages.import(file, inbox.id);\n"
      "  const m = await shareMessage(header, { note: \"the message\" });\n"
      "  const [attachment] = await messenger.messages.listAttachments(header.id);\n"
      "  const a = await shareAttachment(header, attachment, { note: \"the attachment\" });\n"
      "  log({ type: \"both\", message: m, attachment: a });\n"
      "}\n"
      "run().catch((error) => log({ type: \"error\", message: String(error) }));\n";
  const fs::path extension = root_ / "mail-extension";
  copyExtensionWithStartup(TESSARY_MAILEXTENSION_DIR, extension, startup);
  // The start-up script finds the Inbox and imports the message, which a user's click does not
  // need.
  auto manifest = json::parse(readAll(extension / "manifest.json"));
  manifest["permissions"].push_back("accountsRead");
  manifest["permissions"].push_back("messagesImport");
  writeFile(extension / "manifest.json", manifest.dump(2));
  fs::create_directories(profile / "extensions");
  zipFolder(extension, profile / "extensions" / (TESSARY_MAIL_EXTENSION_ID ".xpi"));
  const fs::path hosts = root_ / "home" / ".mozilla" / "native-messaging-hosts";
  fs::create_directories(hosts);
  fs::copy_file(TESSARY_MOZILLA_HOST_MANIFEST, hosts / (TESSARY_NATIVE_HOST_NAME ".json"));
  writeFile(profile / "user.js",
            mozillaPreferences() +
                "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                "user_pref(\"mail.accountmanager.localfoldersserver\", \"server1\");\n"
                "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                "user_pref(\"mail.server.server1.type\", \"none\");\n"
                "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
                "user_pref(\"mail.server.server1.name\", \"Local Folders\");\n"
                "user_pref(\"mail.server.server1.userName\", \"nobody\");\n"
                "user_pref(\"mail.server.server1.directory\", " +
                json(local.string()).dump() + ");\n");

  BrowserRun mail(
      {thunderbird.string(), "--headless", "--no-remote", "--profile", profile.string()},
      browserEnvironment());
  const json reply = mail.reply();
  ASSERT_TRUE(reply.is_object()) << mail.output();
  ASSERT_EQ(reply["type"], "both") << reply;

  const json& sharedMessage = reply["message"];
  ASSERT_EQ(sharedMessage["type"], "outcome") << sharedMessage;
  EXPECT_EQ(sharedMessage["status"], 0) << sharedMessage;
  const json& sharedAttachment = reply["attachment"];
  ASSERT_EQ(sharedAttachment["type"], "outcome") << sharedAttachment;
  EXPECT_EQ(sharedAttachment["status"], 0) << sharedAttachment;
  ASSERT_EQ(launches(2).size(), 2u);

  const json first = checkedManifest(sharedMessage["package"].get<std::string>());
  ASSERT_EQ(first["files"].size(), 1u) << first;
  EXPECT_EQ(first["note"], "the message");
  EXPECT_EQ(first["files"][0]["name"], "Invoice for March.eml");
  EXPECT_EQ(first["files"][0]["title"], "Invoice for March");
  EXPECT_EQ(first["files"][0]["url"], "mid:invoice-1%40example.org");
  const std::string stored = readAll(fs::path(sharedMessage["package"].get<std::string>()) /
                                     "Files" / first["files"][0]["filename"].get<std::string>());
  EXPECT_NE(stored.find("Subject: Invoice for March"), std::string::npos);
  EXPECT_NE(stored.find(encoded.substr(0, 76)), std::string::npos) << "the raw message";

  const json second = checkedManifest(sharedAttachment["package"].get<std::string>());
  ASSERT_EQ(second["files"].size(), 1u) << second;
  EXPECT_EQ(second["note"], "the attachment");
  EXPECT_EQ(second["files"][0]["name"], "report.pdf");
  EXPECT_EQ(readAll(fs::path(sharedAttachment["package"].get<std::string>()) / "Files" /
                    second["files"][0]["filename"].get<std::string>()),
            pdf);
}

}  // namespace
}  // namespace tessary::host::testing
