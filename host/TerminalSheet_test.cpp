/*
 * Exercises the terminal compose sheet without a terminal: the rendered text is checked directly,
 * and the input loop runs over pipes. Closing the input's write end stands in for Ctrl-D, and a
 * real SIGINT sent to the process stands in for Ctrl-C. Since the sheet blocks until one of these
 * comes, a second thread either drains its output or runs the sheet itself.
 */
#include "host/TerminalSheet.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace tessary::host {
namespace {

using ::testing::HasSubstr;

// Two items, so the sheet numbers them; the second has no title and gets a bare "Item 2" heading.
std::vector<ItemPreview> samplePreview() {
  AttachmentPreview pdf{AttachmentPreview::Fate::file, "report.pdf", "PDF document", 12345, ""};
  AttachmentPreview link{AttachmentPreview::Fate::link, "https://example.com", "link", {}, ""};
  AttachmentPreview text{AttachmentPreview::Fate::ignored, "notes.txt", "public.plain-text", 10,
                         "only PDFs, images and mail messages are shared"};
  return {ItemPreview{"Quarterly", {pdf, link}}, ItemPreview{std::nullopt, {text}}};
}

TEST(ComposeSheetTest, ShowsTitlePreviewAndKeys) {
  const std::string sheet = renderComposeSheet("Tessary", samplePreview());
  for (const char* text :
       {"Tessary", "Item 1: \"Quarterly\"", "Item 2", "report.pdf", "PDF document", "12.3 kB",
        "https://example.com", "notes.txt", "10 bytes",
        "(not shared: only PDFs, images and mail messages are shared)",
        "Ctrl-D at the start of a line posts; Ctrl-C cancels"}) {
    EXPECT_THAT(sheet, HasSubstr(text));
  }
  EXPECT_TRUE(sheet.ends_with("> "));
}

// Runs the sheet with its input and output on pipes, feeding `typed` and then closing the input.
struct SheetRun {
  SheetResult result;
  std::string shown;
};
SheetRun runWithInput(const std::string& typed) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Nothing reads this pipe yet, so `typed` must fit in its buffer or the write blocks for good.
  EXPECT_EQ(::write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(in[1]);
  SheetRun run;
  // Drains the output while the sheet runs, so that a full pipe cannot block its writes.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
      run.shown.append(buffer, static_cast<std::size_t>(got));
  });
  run.result = runComposeSheet(in[0], out[1], "Tessary", samplePreview());
  ::close(out[1]);
  // The reader ends only once the output's write end is closed; `shown` is complete after the
  // join.
  reader.join();
  ::close(out[0]);
  ::close(in[0]);
  return run;
}

// Enter on an empty line used to post, so a pasted note lost everything after its first blank
// line.
TEST(ComposeSheetTest, EndOfInputPostsEveryByteTypedBlankLinesIncluded) {
  struct Case {
    const char* what;
    std::string typed;
    std::string note;
  };
  const Case cases[] = {
      {.what = "blank lines stay in the note",
       .typed = "first line\n\n  second  \n\n\nlast\n",
       .note = "first line\n\n  second  \n\n\nlast\n"},
      {.what = "an unfinished line is kept", .typed = "one\ntwo", .note = "one\ntwo"},
      {.what = "posting at once gives an empty note", .typed = "", .note = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SheetRun run = runWithInput(c.typed);
    EXPECT_TRUE(run.result.posted);
    EXPECT_EQ(run.result.note, c.note);
    // Matches with or without the line break that the sheet puts first after an unfinished line
    // such as "two".
    EXPECT_THAT(run.shown, HasSubstr("Posting."));
  }
}

TEST(ComposeSheetTest, InterruptCancelsAndRestoresTheSignalHandler) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  // The write end stays open: an end of input here would post the note instead of waiting for the
  // interrupt.
  ASSERT_EQ(::write(in[1], "half a note\n", 12), 12);

  SheetResult result;
  std::thread sheet([&] { result = runComposeSheet(in[0], out[1], "Tessary", samplePreview()); });
  // Interrupt only once the sheet is up, as a user would: its handler is installed by then.
  std::string shown;
  // The sheet ends with one prompt and the newline in "half a note\n" adds another, so "> > "
  // shows that the line has been read.
  while (shown.find("> > ") == std::string::npos) {
    pollfd watched{out[0], POLLIN, 0};
    ::poll(&watched, 1, -1);
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got > 0)
      shown.append(buffer, static_cast<std::size_t>(got));
  }
  ::kill(::getpid(), SIGINT);
  sheet.join();
  EXPECT_FALSE(result.posted);
  // The line was already in the note by then, so this checks that cancelling drops it.
  EXPECT_EQ(result.note, "");

  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  for (int fd : {in[0], in[1], out[0], out[1]})
    ::close(fd);
}

}  // namespace
}  // namespace tessary::host
