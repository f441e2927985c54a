// The native-messaging host as a browser runs it: framed requests on its standard input, framed
// replies on its standard output, and the real tessary-share behind it.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstring>

#include "host/testing/ShareFixture.h"
#include "platform/FileDescriptor.h"
#include "platform/testing/TestDirectory.h"
#include "platform/testing/WaitUntil.h"

namespace tessary::host::testing {
namespace {

using nlohmann::json;
using tessary::platform::testing::waitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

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

// The replies in what the host wrote, each a whole frame of JSON.
std::vector<json> repliesIn(std::string_view out) {
  std::vector<json> replies;
  while (out.size() >= 4) {
    std::uint32_t length;
    std::memcpy(&length, out.data(), 4);
    EXPECT_LE(length, out.size() - 4) << "a reply is cut short";
    replies.push_back(json::parse(out.substr(4, length)));
    out.remove_prefix(4 + std::min<std::size_t>(length, out.size() - 4));
  }
  EXPECT_TRUE(out.empty()) << "stray bytes after the replies";
  return replies;
}

std::string lengthPrefix(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

// Whether `pid` has taken every byte of its standard input pipe so far and waits in a read of
// it for more, as /proc shows the pipe and its system call.
bool waitsForInput(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  platform::FileDescriptor pipe(
      ::open((proc + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int unread = -1;
  if (!pipe.isOpen() || ::ioctl(pipe.get(), FIONREAD, &unread) != 0 || unread != 0)
    return false;
  return readAll(proc + "/syscall").starts_with(std::to_string(__NR_read) + " 0x0 ");
}

class NativeHostTest : public ShareTest {
 public:
  HostRun host(const std::string& input, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> variables = {"TESSARY_SHARE_PROGRAM=" TESSARY_SHARE_PROGRAM};
    variables.insert(variables.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.standardInput = input;
    options.workingDirectory = root_ / "cwd";
    const ChildResult result = runChild({TESSARY_NATIVE_HOST}, environment(variables), options);
    return HostRun{result.status, repliesIn(result.standardOutput), result.standardError};
  }

  // The host started and left running, for a test that feeds it over time.
  std::unique_ptr<Child> startHost(const std::string& shareProgram = TESSARY_SHARE_PROGRAM) {
    return std::make_unique<Child>(std::vector<std::string>{TESSARY_NATIVE_HOST},
                                   environment({"TESSARY_SHARE_PROGRAM=" + shareProgram}),
                                   inFolder(root_ / "cwd"));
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
  fs::create_symlink(file("pipe.pdf"), file("link to pipe.pdf"));
  fs::create_symlink(file("gone.pdf"), file("dangling.pdf"));
  // Nesting the parser would descend once per level, were it recursive.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const auto share = [&](const std::string& path) {
    return json{{"type", "share"}, {"file", path}, {"note", ""}}.dump();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {share("/dev/zero"), "/dev/zero"},
      {share(file("link to pipe.pdf").string()), "link to pipe.pdf"},
      {share(file("dangling.pdf").string()), "dangling.pdf"},
      {share((root_ / "files" / ".." / "files" / "pipe.pdf").string()), "pipe.pdf"},
      {share("../files/report.pdf"), "absolute path"},
      {deep, "not a JSON object"},
      {R"({"type": "ping", "x": )" + deep + "}", "unknown field \"x\""},
      {R"({"type": "share", "url": "https://example.com/", "title": )" + deep + "}",
       "\"title\" must be a string"},
      {"\xff\xfe{\"type\": \"ping\"}", "UTF-8"},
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

// The length prefix at the edges of what it can say. A length that a 64-bit writer meant as
// 4 GiB reads as 0 and then 1: two bad requests, after which the stream is out of step and its
// next length is too long.
TEST_F(NativeHostTest, TheLengthPrefixAtAndPastItsLimits) {
  const std::string ping = R"({"type":"ping"})";
  std::string fourGiB(8, '\0');
  const std::uint64_t four = std::uint64_t{1} << 32;
  std::memcpy(fourGiB.data(), &four, 8);
  const struct {
    const char* what;
    std::string input;
    std::vector<std::string> replies;  // their types, in order
    std::string message;               // in the first reply
    int status;
  } cases[] = {
      {"a length of 0", lengthPrefix(0) + framed(ping), {"error", "pong"}, "JSON", 0},
      {"exactly the limit",
       framed(ping + std::string((64u << 20) - ping.size(), ' ')),
       {"pong"},
       "",
       0},
      {"the limit + 1", lengthPrefix((64u << 20) + 1) + ping, {"error"}, "67108865 bytes", 1},
      {"4 GiB - 1", lengthPrefix(0xffffffff) + ping, {"error"}, "4294967295 bytes", 1},
      {"4 GiB, as 64 bits", fourGiB + framed(ping), {"error", "error", "error"}, "JSON", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = host(c.input);
    EXPECT_EQ(run.status, c.status) << run.standardError;
    std::vector<std::string> types;
    for (const json& reply : run.replies)
      types.push_back(reply["type"]);
    EXPECT_EQ(types, c.replies);
    if (!c.message.empty() && !run.replies.empty()) {
      EXPECT_THAT(run.replies[0]["message"].get<std::string>(), HasSubstr(c.message));
    }
  }
  EXPECT_FALSE(launchedAtAll());
}

// A pipe delivers a message in as many reads as it likes: the host waits in a read between the
// pieces, in the prefix and in the body, and answers once the message is whole.
TEST_F(NativeHostTest, AMessageSplitAcrossReadsIsAnsweredOnceWhole) {
  const std::string request = framed(R"({"type": "ping"})");
  auto child = startHost();
  for (const std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{9}}) {
    ASSERT_TRUE(waitUntil([&child] { return waitsForInput(child->pid()); }, kChildPatience))
        << "the host does not wait for the rest, after byte " << cut;
    child->write(request.substr(cut, cut == 0 ? 2 : cut == 2 ? 7 : std::string::npos));
  }
  ASSERT_TRUE(child->waitForOutput("pong"));
  const ChildResult result = child->finish();
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(repliesIn(result.standardOutput), std::vector<json>{json({{"type", "pong"}})});
}

// A page behind a login has its user and password in its URL: the package keeps the link as it
// was shared, but the log folder's file never holds the password.
TEST_F(NativeHostTest, APagesCredentialsAreStoredButNotLogged) {
  const std::string url = "https://jo:s3cr3t-pw@example.com/q3/report.pdf";
  const auto run = host(
      framed(json{
          {"type", "share"}, {"file", file("report.pdf").string()}, {"url", url}, {"note", "n"}}
                 .dump()),
      {"TESSARY_SHARE_PROGRAM=" TESSARY_SHARE_PROGRAM, "-Debug"});
  ASSERT_EQ(run.replies.size(), 1u);
  const json manifest = handedOver(run.replies[0]);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["files"][0]["url"], url);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.path().filename() == kLogFileName)
      logs.push_back(entry.path());
  }
  ASSERT_EQ(logs.size(), 1u) << "the post left no log file";
  const std::string log = readAll(logs[0]);
  EXPECT_THAT(log,
              HasSubstr(fs::path(run.replies[0]["package"].get<std::string>()).filename().string()))
      << "the log holds the post";
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t-pw")));
  EXPECT_THAT(run.replies[0]["message"].get<std::string>(), Not(HasSubstr("s3cr3t-pw")));
}

// One browser session keeps its pipe for many requests: each gets its reply, in order, and every
// share its own package. The shares name their files through a link and through "..".
TEST_F(NativeHostTest, ManyRequestsOnOnePipeAreAnsweredInOrder) {
  fs::create_symlink(file("report.pdf"), file("linked report.pdf"));
  const std::string throughParent = (root_ / "files" / ".." / "files" / "photo.png").string();
  std::string input;
  std::vector<std::string> expected;
  std::size_t shares = 0;
  for (int i = 0; i < 200; ++i) {
    if (i % 50 == 25) {
      const std::string path =
          shares++ % 2 == 0 ? file("linked report.pdf").string() : throughParent;
      input += framed(json{{"type", "share"}, {"file", path}, {"note", std::to_string(i)}}.dump());
      expected.emplace_back("outcome");
    } else if (i % 3 == 0) {
      input += framed(R"({"type": "version"})");
      expected.emplace_back("version");
    } else if (i % 3 == 1) {
      input += framed(R"({"type": "ping"})");
      expected.emplace_back("pong");
    } else {
      input += framed(R"({"type": "share", "file": "relative.pdf"})");
      expected.emplace_back("error");
    }
  }
  const auto run = host(input);
  EXPECT_EQ(run.status, 0) << run.standardError;
  std::vector<std::string> types;
  std::set<std::string> packages;
  for (const json& reply : run.replies) {
    types.push_back(reply["type"]);
    if (reply["type"] == "outcome") {
      EXPECT_EQ(reply["status"], 0) << reply;
      packages.insert(reply["package"].get<std::string>());
    }
  }
  EXPECT_EQ(types, expected);
  ASSERT_EQ(packages.size(), shares);
  EXPECT_EQ(launches(shares).size(), shares);
  std::vector<std::string> stored;
  for (const std::string& package : packages) {
    const json manifest = checkedManifest(package);
    ASSERT_TRUE(manifest.is_object());
    stored.push_back(names(manifest).at(0));
  }
  EXPECT_THAT(stored, ::testing::UnorderedElementsAre("linked report.pdf", "photo.png",
                                                      "linked report.pdf", "photo.png"));
}

// The browser goes away while tessary-share stores (it closes both pipes when the extension's port
// is gone): the post, started by the user, is completed, and only the reply is lost. The host
// outlives the post, reaps tessary-share and removes a private copy; it is not ended by SIGPIPE.
// tessary-share is held at its start until the pipes are closed, then the real one runs.
TEST_F(NativeHostTest, ABrowserThatGoesAwayMidPostLetsThePostComplete) {
  const struct {
    const char* what;
    json request;
    std::string stored;
  } cases[] = {
      {"a file", {{"file", "report.pdf"}}, "report.pdf"},
      {"a message's bytes",
       {{"data", base64(readAll(file("message.eml")))}, {"name", "Re: plans.eml"}},
       "Re: plans.eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRoot(c.stored == "report.pdf" ? "file" : "data");  // a root the script may quote
    const fs::path started = root_ / "started", go = root_ / "go";
    const fs::path standIn = root_ / "held-share";
    writeFile(standIn, "#!/bin/sh\necho $$ > '" + started.string() + ".part' && mv '" +
                           started.string() + ".part' '" + started.string() +
                           "'\ni=0\nwhile [ ! -e '" + go.string() +
                           "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nexec '" +
                           TESSARY_SHARE_PROGRAM + "' \"$@\"\n");
    fs::permissions(standIn, fs::perms::owner_all);
    json request = c.request;
    request["type"] = "share";
    request["note"] = "n";
    if (request.contains("file"))
      request["file"] = file(request["file"]).string();

    auto child = startHost(standIn.string());
    child->write(framed(request.dump()));
    ASSERT_TRUE(platform::testing::waitForFile(started, kChildPatience));
    child->closeInput();
    child->closeOutput();
    writeFile(go, "");
    const ChildResult result = child->finish();
    // The reply could not be written: status 1, not an end by a signal.
    EXPECT_EQ(result.status, 1) << result.standardError;
    // Had the host gone first, tessary-share would now be this test's child (a subreaper).
    const std::string share = lines(readAll(started)).at(0);
    EXPECT_FALSE(fs::exists("/proc/" + share)) << "tessary-share outlived the host";

    const auto launched = launches();
    ASSERT_EQ(launched.size(), 1u);
    const fs::path package = launched[0].back();
    EXPECT_EQ(package.parent_path().parent_path(), tmp());
    const json manifest = checkedManifest(package);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(names(manifest), std::vector<std::string>{c.stored});
    EXPECT_EQ(manifest["note"], "n");
    // Nothing but the package's own folder is left: no private copy, no second package.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace tessary::host::testing
