// The native-messaging host as a browser runs it: framed requests on its standard input, framed
// replies on its standard output, and the real tessary-share behind it.

#include <sys/stat.h>

#include <cstring>

#include "host/testing/ShareFixture.h"

namespace tessary::host::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

std::string framed(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + body;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size())
      group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

struct HostRun {
  int status = -1;
  std::vector<json> replies;
  std::string standardError;
};

class NativeHostTest : public ShareTest {
 public:
  HostRun host(const std::string& input, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> variables = {"TESSARY_SHARE_PROGRAM=" TESSARY_SHARE_PROGRAM};
    variables.insert(variables.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.standardInput = input;
    options.workingDirectory = root_ / "cwd";
    const ChildResult result = runChild({TESSARY_NATIVE_HOST}, environment(variables), options);
    HostRun run{result.status, {}, result.standardError};
    std::string_view out = result.standardOutput;
    while (out.size() >= 4) {
      std::uint32_t length;
      std::memcpy(&length, out.data(), 4);
      EXPECT_LE(length, out.size() - 4) << "a reply is cut short";
      run.replies.push_back(json::parse(out.substr(4, length)));
      out.remove_prefix(4 + std::min<std::size_t>(length, out.size() - 4));
    }
    EXPECT_TRUE(out.empty()) << "stray bytes after the replies";
    return run;
  }

  // The package of an outcome reply that handed it over, and its checked manifest.
  json handedOver(const json& reply) {
    EXPECT_EQ(reply["type"], "outcome") << reply;
    EXPECT_EQ(reply["status"], 0) << reply;
    if (!reply["package"].is_string())
      return nullptr;
    const fs::path package = reply["package"].get<std::string>();
    EXPECT_EQ(package.parent_path().parent_path(), tmp());
    const auto launched = launches();
    EXPECT_EQ(launched.size(), 1u);
    if (!launched.empty()) {
      EXPECT_EQ(launched[0].back(), package.string());
    }
    return checkedManifest(package);
  }
};

TEST_F(NativeHostTest, AFileWithItsPageIsOneItemWithLinkAndTitle) {
  const auto run = host(framed(json{
      {"type", "share"},
      {"file", file("report.pdf").string()},
      {"url", "https://example.com/q3/report.pdf"},
      {"title", "Quarterly report"},
      {"note",
       "for the tax folder"}}.dump()));
  EXPECT_EQ(run.status, 0) << run.standardError;
  ASSERT_EQ(run.replies.size(), 1u);
  const json manifest = handedOver(run.replies[0]);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["note"], "for the tax folder");
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["name"], "report.pdf");
  EXPECT_EQ(manifest["files"][0]["url"], "https://example.com/q3/report.pdf");
  EXPECT_EQ(manifest["files"][0]["title"], "Quarterly report");
}

TEST_F(NativeHostTest, AMessagesBytesAreSharedFromAPrivateCopyThatIsRemovedAfterwards) {
  const std::string message = readAll(file("message.eml"));
  const auto run = host(framed(json{
      {"type", "share"},
      {"data", base64(message)},
      {"name", "Re: plans for Monday.eml"},
      {"title", "Re: plans for Monday"},
      {"note", ""}}.dump()));
  ASSERT_EQ(run.replies.size(), 1u);
  const json manifest = handedOver(run.replies[0]);
  ASSERT_TRUE(manifest.is_object());
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["name"], "Re: plans for Monday.eml");
  const fs::path package = run.replies[0]["package"].get<std::string>();
  const std::string stored = manifest["files"][0]["filename"];
  EXPECT_EQ(readAll(package / "Files" / stored), message);
  // Only the package's own folder is left in the temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()), 1);
}

// tessary-share's own outcome reaches the extension: its status and its words.
TEST_F(NativeHostTest, TheOutcomeCarriesTheStatusAndTheMessageOfTessaryShare) {
  writeFile(file("notes.txt"), "plain text");
  const auto run = host(
      framed(json{{"type", "share"}, {"file", file("notes.txt").string()}, {"note", ""}}.dump()) +
          framed(json{{"type", "share"}, {"url", "https://example.com/"}, {"note", "n"}}.dump()) +
          framed(json{{"type", "share"}, {"file", file("report.pdf").string()}}.dump()),
      {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0]["type"], "outcome");
  EXPECT_EQ(run.replies[0]["status"], 2) << run.replies[0];
  EXPECT_TRUE(run.replies[0]["package"].is_null());
  EXPECT_THAT(run.replies[0]["message"].get<std::string>(), HasSubstr("notes.txt"));
  // A link alone travels with no file, so tessary-share shares the note and says so.
  EXPECT_EQ(run.replies[1]["status"], 0) << run.replies[1];
  EXPECT_THAT(run.replies[1]["message"].get<std::string>(), HasSubstr("https://example.com/"));
  // Without a note the desktop sheet asks for one, as there is no terminal; here there is no
  // display for it either.
  EXPECT_EQ(run.replies[2]["status"], 2) << run.replies[2];
  EXPECT_THAT(run.replies[2]["message"].get<std::string>(), HasSubstr("display"));
}

TEST_F(NativeHostTest, BadRequestsGetAnErrorEachAndNothingIsShared) {
  fs::create_directories(file("folder.pdf"));
  ASSERT_EQ(::mkfifo(file("pipe.pdf").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json{{"type", "share"}, {"file", "report.pdf"}, {"note", ""}}.dump(), "absolute path"},
      {json{{"type", "share"}, {"file", file("folder.pdf").string()}, {"note", ""}}.dump(),
       "folder.pdf"},
      {json{{"type", "share"}, {"file", file("pipe.pdf").string()}, {"note", ""}}.dump(),
       "pipe.pdf"},
      {json{{"type", "share"}, {"file", "/dev/null"}, {"note", ""}}.dump(), "/dev/null"},
      {json{{"type", "share"}, {"file", file("gone.pdf").string()}, {"note", ""}}.dump(),
       "gone.pdf"},
      {json{{"type", "share"}, {"url", "/etc/hostname"}, {"note", ""}}.dump(), "scheme"},
      {json{{"type", "share"}, {"file", file("report.pdf").string()}, {"to", "x"}}.dump(),
       "unknown field \"to\""},
      {"{\"type\": \"share\", \"title\": \"\xc3\"}", "UTF-8"},
      {"{\"type\": \"share\",", "JSON"},
  };
  std::string input;
  for (const auto& [body, _] : cases)
    input += framed(body);
  input += framed(R"({"type":"ping"})");
  const auto run = host(input);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.replies[i]["type"], "error") << cases[i].first;
    EXPECT_THAT(run.replies[i]["message"].get<std::string>(), HasSubstr(cases[i].second))
        << cases[i].first;
  }
  EXPECT_EQ(run.replies.back()["type"], "pong");
  EXPECT_FALSE(launchedAtAll());
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(NativeHostTest, BrokenFramingEndsTheHostAfterAnErrorReply) {
  const std::string share =
      framed(json{{"type", "share"}, {"file", file("report.pdf").string()}, {"note", ""}}.dump());
  std::string tooLong(4, '\0');
  const std::uint32_t length = (64u << 20) + 1;
  std::memcpy(tooLong.data(), &length, 4);
  for (const std::string& input :
       {tooLong + share, share.substr(0, share.size() - 1), std::string("\x02\x00", 2)}) {
    const auto run = host(input);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0]["type"], "error");
  }
  EXPECT_FALSE(launchedAtAll());
}

TEST_F(NativeHostTest, PingVersionAndAMissingProgram) {
  const auto run = host(
      framed(R"({"type":"ping"})") + framed(R"({"type":"version"})") +
          framed(
              json{{"type", "share"}, {"file", file("report.pdf").string()}, {"note", ""}}.dump()),
      {"TESSARY_SHARE_PROGRAM=" + (root_ / "no-such-program").string()});
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0], json({{"type", "pong"}}));
  EXPECT_EQ(run.replies[1]["type"], "version");
  EXPECT_FALSE(run.replies[1]["version"].get<std::string>().empty());
  EXPECT_EQ(run.replies[2]["type"], "error");
  EXPECT_THAT(run.replies[2]["message"].get<std::string>(), HasSubstr("no-such-program"));
}

}  // namespace
}  // namespace tessary::host::testing
