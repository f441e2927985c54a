#include "host/sheet/DesktopSheetClient.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/testing/TestDirectory.h"

namespace tessary::sheet {
namespace {

using platform::testing::freshTestDirectory;
using platform::testing::writeTestFile;

// A stand-in for tessary-share-sheet: a shell script that plays one part of the protocol. It
// reads the request itself (or not) and keeps what it was sent in files beside it.
std::filesystem::path fakeHelper(const std::filesystem::path& dir, const std::string& body) {
  const auto path = writeTestFile(dir / "helper", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const SheetRequest kRequest{
    .title = "Tessary",
    .rows = {
        {.name = "report.pdf", .kind = "PDF document", .size = 1234, .mime = "application/pdf"},
        {.name = "<b>x</b> & é", .kind = "link", .shared = false, .reason = "no file"}}};

TEST(DesktopSheetClientTest, PostGetsTheNoteAndTheHelperIsToldTheProgressAndTheEnd) {
  const auto dir = freshTestDirectory();
  // The note is sent as JSON, escapes and all, and must come back as the bytes it stands for
  // (printf, because the shell's echo would read the backslashes itself).
  const auto helper = fakeHelper(dir, R"(IFS= read -r request; printf '%s\n' "$request" > request
echo '{"event":"shown"}'
printf '%s\n' '{"event":"post","note":"caf\u00e9\n\n  end  "}'
cat > rest
)");
  DesktopSheetClient client(helper);
  const SheetAnswer answer = client.run(kRequest);
  ASSERT_EQ(answer.kind, SheetAnswer::Kind::posted) << answer.problem;
  EXPECT_EQ(answer.note, "caf\xC3\xA9\n\n  end  ");
  client.sendProgress(5, 10);
  client.sendProgress(10, 10);
  client.finish();

  const auto request = decodeRequest(readAll(dir / "request"));
  ASSERT_TRUE(std::holds_alternative<SheetRequest>(request)) << std::get<std::string>(request);
  EXPECT_EQ(std::get<SheetRequest>(request), kRequest);
  EXPECT_EQ(readAll(dir / "rest"), encodeProgress(5, 10) + encodeProgress(10, 10) + encodeDone());
}

TEST(DesktopSheetClientTest, HowTheHelperEndsDecidesTheAnswer) {
  const struct {
    const char* name;
    const char* script;
    SheetAnswer::Kind kind;
    const char* problemMentions = nullptr;
  } cases[] = {
      {.name = "the user cancels",
       .script = "read -r request; echo '{\"event\":\"shown\"}'; echo '{\"event\":\"cancel\"}'",
       .kind = SheetAnswer::Kind::cancelled},
      // Lines that are not events are no answer; the cancel after them is.
      {.name = "noise before the answer",
       .script = "read -r request; echo 'not json'; echo '{\"event\":\"later\"}'; echo '[1]'\n"
                 "echo '{\"event\":\"shown\"}'; echo '{\"event\":\"cancel\"}'",
       .kind = SheetAnswer::Kind::cancelled},
      {.name = "the helper dies while shown",
       .script = "read -r request; echo '{\"event\":\"shown\"}'; kill -9 $$",
       .kind = SheetAnswer::Kind::cancelled},
      {.name = "the helper closes its output while shown, and lingers",
       .script = "read -r request; echo '{\"event\":\"shown\"}'; exec sleep 600 >&- <&-",
       .kind = SheetAnswer::Kind::cancelled},
      {.name = "no display",
       .script = "echo 'cannot open display' >&2; exit 3",
       .kind = SheetAnswer::Kind::unavailable,
       .problemMentions = "display"},
      {.name = "dies before it is shown",
       .script = "read -r request; exit 1",
       .kind = SheetAnswer::Kind::unavailable,
       .problemMentions = "status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSheetClient client(fakeHelper(freshTestDirectory(), c.script));
    const SheetAnswer answer = client.run(kRequest);
    EXPECT_EQ(answer.kind, c.kind) << answer.problem;
    if (c.problemMentions) {
      EXPECT_NE(answer.problem.find(c.problemMentions), std::string::npos) << answer.problem;
    }
    // After the answer nothing may block, whatever the helper does.
    client.sendProgress(1, 2);
    client.finish();
  }
}

TEST(DesktopSheetClientTest, AHelperThatIgnoresTheEndIsKilled) {
  // It posts, then neither reads nor exits.
  const auto helper = fakeHelper(freshTestDirectory(), R"(read -r request
echo '{"event":"post","note":""}'
exec sleep 600
)");
  DesktopSheetClient client(helper);
  ASSERT_EQ(client.run(kRequest).kind, SheetAnswer::Kind::posted);
  client.finish();
}

TEST(DesktopSheetClientTest, TheHelperStartsWithTheDefaultSignals) {
  // A host that ignores Ctrl-C and blocks SIGTERM must not hand that to the sheet, or the sheet
  // could not be interrupted or stopped.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  const auto previous = ::signal(SIGINT, SIG_IGN);
  const auto helper = fakeHelper(freshTestDirectory(), R"(read -r request
blocked=$(sed -n 's/^SigBlk:\t//p' /proc/$$/status)
ignored=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status)
printf '{"event":"post","note":"%s %s"}\n' "$blocked" "$ignored"
)");
  DesktopSheetClient client(helper);
  const SheetAnswer answer = client.run(kRequest);
  ::signal(SIGINT, previous);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(answer.kind, SheetAnswer::Kind::posted);
  const auto space = answer.note.find(' ');
  ASSERT_NE(space, std::string::npos) << answer.note;
  EXPECT_EQ(std::stoull(answer.note.substr(0, space), nullptr, 16), 0u) << answer.note;
  EXPECT_EQ(std::stoull(answer.note.substr(space + 1), nullptr, 16) & (1ull << (SIGINT - 1)), 0u)
      << answer.note;
}

TEST(DesktopSheetClientTest, AMissingProgramIsUnavailable) {
  DesktopSheetClient client(freshTestDirectory() / "no-such-sheet");
  const SheetAnswer answer = client.run(kRequest);
  EXPECT_EQ(answer.kind, SheetAnswer::Kind::unavailable);
  EXPECT_NE(answer.problem.find("No such file"), std::string::npos) << answer.problem;
}

}  // namespace
}  // namespace tessary::sheet
