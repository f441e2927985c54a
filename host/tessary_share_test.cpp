// End-to-end runs of the real tessary-share: command line in, package and desktop launch out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/testing/ShareFixture.h"

namespace {

namespace fs = std::filesystem;
using tessary::host::testing::Child;
using tessary::host::testing::ChildResult;
using tessary::host::testing::lines;
using tessary::host::testing::onATerminal;
using tessary::host::testing::readAll;
using tessary::host::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Narrows the base fixture to what these tests vary: arguments, environment and standard input. A
// run that should succeed is checked with ASSERT on its status first, because what follows reads
// the package whose path that run printed.
class TessaryShareTest : public tessary::host::testing::ShareTest {
 protected:
  // This overload hides the base class's share(), so the call inside has to be qualified;
  // unqualified it would look no further than this class.
  ChildResult share(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extraEnvironment = {},
                    const std::string& input = {}) const {
    return ShareTest::share(arguments, extraEnvironment, {.standardInput = input});
  }

  // parse() throws on malformed JSON, so a damaged manifest fails the test at this point and not
  // in a later comparison.
  nlohmann::json manifestOf(const fs::path& package) const {
    return nlohmann::json::parse(readAll(package / "Info.json"));
  }
};

// Follows two items with --item and one without it through to the manifest. The arguments before
// the first --item form one item, so the PDF and the link share an entry, and three entries come
// from four attachments. The title loses its outer spaces and goes to the first entry alone; the
// note keeps its leading space and its newline.
TEST_F(TessaryShareTest, PostsTheItemsAndHandsThePackageToTheMainApplication) {
  installApplication();
  // The byte E9 is "é" in Latin-1 but not valid UTF-8 by itself. Linux file names are plain bytes,
  // so such a file can exist and has to be shareable.
  fs::copy_file(file("photo.png"), file("caf\xe9.png"));
  const ChildResult result = share({"--note", " Filed by the test.\n", "--title", "  Q2 report ",
                                    file("report.pdf"), "https://example.com/q2", "--item",
                                    file("message.eml"), "--item", file("caf\xe9.png")});
  ASSERT_EQ(result.status, 0) << result.standardError;

  const fs::path package = packageOf(result);
  const nlohmann::json manifest = manifestOf(package);
  EXPECT_EQ(manifest["note"], " Filed by the test.\n");
  const auto& files = manifest["files"];
  ASSERT_EQ(files.size(), 3u) << manifest.dump(2);
  EXPECT_EQ(files[0]["name"], "report.pdf");
  EXPECT_EQ(files[0]["title"], "Q2 report");
  EXPECT_EQ(files[0]["url"], "https://example.com/q2");
  EXPECT_EQ(files[1]["name"], "message.eml");
  // contains() is used because operator[] on a const json object requires the key to be there.
  EXPECT_FALSE(files[1].contains("title"));
  EXPECT_FALSE(files[1].contains("url"));
  EXPECT_EQ(files[2]["name"], "caf\xef\xbf\xbd.png");  // the name as text; the file is found
  const char* extensions[] = {".pdf", ".eml", ".png"};
  const char* originals[] = {"report.pdf", "message.eml", "photo.png"};
  // The name stored under Files is not fixed here beyond its extension; the bytes prove that the
  // right file was copied. The third entry is compared with photo.png, from which the oddly named
  // copy was made.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string stored = files[i]["filename"];
    EXPECT_TRUE(stored.ends_with(extensions[i])) << stored;
    EXPECT_EQ(readAll(package / "Files" / stored), readAll(file(originals[i]))) << stored;
  }

  // The main application is started once, with the package as its one argument.
  EXPECT_THAT(launches()[0], ElementsAre("1", package.string()));
}

TEST_F(TessaryShareTest, TheApplicationGetsTheActivationTokenWeWereStartedWith) {
  // The application's program records the two variables a toolkit may read its token from.
  const fs::path program = root_ / "token-recorder";
  const std::string records = (root_ / "records").string();
  // In the shell, ${NAME-unset} gives "unset" only when the variable does not exist; one that is
  // set but empty prints as empty. That is how the last case tells a removed variable from a blank
  // one. The record is written as a .part file named after the shell's process id and then
  // renamed, so it appears under its final name complete.
  writeFile(program,
            "#!/bin/sh\nprintf '%s\\0' \"${DESKTOP_STARTUP_ID-unset}\" "
            "\"${XDG_ACTIVATION_TOKEN-unset}\" > '" +
                records + "/'$$.part && mv '" + records + "/'$$.part '" + records + "/'$$\n");
  fs::permissions(program, fs::perms::owner_all);
  // The quotes keep the program's path one word, and %f is the desktop entry code for a single
  // file.
  installApplication("\"" + program.string() + "\" %f");
  struct Case {
    std::vector<std::string> environment;
    const char* token;
  };
  // Whichever variable brings the token in, the application must see it in both: with
  // x11-id_TIME42 in DESKTOP_STARTUP_ID alone, both records read x11-id_TIME42. The other variable
  // is emptied so that it cannot supply a token of its own.
  const Case cases[] = {
      {{"XDG_ACTIVATION_TOKEN=wayland-token", "DESKTOP_STARTUP_ID="}, "wayland-token"},
      {{"DESKTOP_STARTUP_ID=x11-id_TIME42", "XDG_ACTIVATION_TOKEN="}, "x11-id_TIME42"},
      // None inherited: none made up, and an empty one is none.
      {{"DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN="}, "unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // Old records must go, or launches()[0] could be that of an earlier case. The folder has to be
    // back before the run, since the script redirects into it.
    fs::remove_all(root_ / "records");
    fs::create_directories(root_ / "records");
    const ChildResult result = share({"--note", "n", file("report.pdf")}, c.environment);
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_THAT(launches()[0], ElementsAre(c.token, c.token));
  }
}

// The piped text would show up as the note if it were read, so the empty note in the manifest is
// the proof that it was not.
TEST_F(TessaryShareTest, WithoutATerminalOrANoteItPostsWithoutANote) {
  installApplication();
  // Standard input is a pipe, not a terminal: nothing is read from it.
  const ChildResult result = share({file("report.pdf")}, {}, "not a note\n");
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(manifestOf(packageOf(result))["note"], "");
  EXPECT_THAT(launches()[0], ElementsAre("1", Not("")));
}

TEST_F(TessaryShareTest, TheNoteComesFromTheCommandLineAFileOrStandardInput) {
  installApplication();
  writeFile(root_ / "note.txt", "From a file,\nwith a final newline.\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string note;
  };
  // Standard input is read as the note when --note-file is given "-". The final newline is kept
  // from a file and from standard input alike.
  const Case cases[] = {
      {{"--note", ""}, "", ""},
      {{"--note-file", (root_ / "note.txt").string()}, "", "From a file,\nwith a final newline.\n"},
      {{"--note-file", "-"}, "From standard input\n", "From standard input\n"},
      // Text that is not UTF-8 is repaired, not refused: the manifest is text.
      {{"--note", "caf\xe9"}, "", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The case is const, so its arguments are copied before the attachment is added. That
    // attachment gives the empty note something to travel with; without it the run would end as a
    // usage error.
    auto arguments = c.arguments;
    arguments.push_back(file("report.pdf"));
    const ChildResult result = share(arguments, {}, c.input);
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(manifestOf(packageOf(result))["note"], c.note);
  }
}

TEST_F(TessaryShareTest, ExitStatusSaysWhetherThePackageWasHandedOver) {
  struct Case {
    const char* what;
    // A function and not a flag, because it must run inside the loop, after the previous case's
    // desktop entries are removed.
    std::function<void()> install;
    std::vector<std::string> environment;
    int status;
    const char* says;
  };
  // The application is looked up by the extension's bundle identifier without its last part:
  // org.example.Other.ShareExtension leads to org.example.Other. An empty identifier leaves just
  // ".desktop", which matches nothing even though an application is installed.
  const Case cases[] = {
      {"no main application", [] {}, {}, 1, "no Tessary application is installed"},
      // The program is there but cannot run: its interpreter is missing.
      {"the application cannot be started",
       [&] {
         installApplication();
         // Executing a script whose #! interpreter does not exist fails although the script itself
         // is present, so the lookup succeeds and the start does not.
         writeFile(root_ / "recorder", "#!/nonexistent/interpreter\n");
       },
       {},
       1,
       "could not be started"},
      {"another bundle identifier finds another application",
       [&] { installApplication(std::nullopt, "org.example.Other"); },
       {"TESSARY_SHARE_BUNDLE_ID=org.example.Other.ShareExtension"},
       0,
       ""},
      {"a bundle without identifier finds none",
       [&] { installApplication(); },
       {"TESSARY_SHARE_BUNDLE_ID="},
       1,
       "no desktop entry \".desktop\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case then finds just what its own install step puts there. remove_all accepts a path
    // that does not exist.
    fs::remove_all(root_ / "data" / "applications");
    c.install();
    const ChildResult result = share({"--note", "x", file("report.pdf")}, c.environment);
    EXPECT_EQ(result.status, c.status) << result.standardError;
    // An empty expected text is a substring of any string, so the successful case demands nothing
    // of standard error.
    EXPECT_THAT(result.standardError, HasSubstr(c.says));
    // Handed over or not, the package is made, complete, and its path printed.
    const fs::path package = packageOf(result);
    EXPECT_TRUE(fs::exists(package / "Info.json"));
  }
}

// Status 1 also stands for a package that was made but not handed over. What separates the two for
// a caller is standard output: here it holds no package path. The application is installed so that
// its absence cannot be the reason nothing is launched.
TEST_F(TessaryShareTest, WhenNoPackageCanBeMadeNothingIsHandedOverAndNoPathPrinted) {
  installApplication();
  const ChildResult result =
      share({"--note", "x", file("report.pdf")}, {"TMPDIR=" + (root_ / "no-such-folder").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.standardError, HasSubstr("the package could not be made in"));
  // The reason, which once appeared nowhere.
  EXPECT_THAT(result.standardError, HasSubstr("No such file or directory"));
  EXPECT_THAT(result.standardOutput, Not(HasSubstr(".tessary-package")));
  EXPECT_FALSE(launchedAtAll());
}

TEST_F(TessaryShareTest, AnAttachmentThatCannotBeSharedIsAUsageErrorAndNothingIsMade) {
  installApplication();
  fs::create_directories(root_ / "folder");
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
  };
  // Most cases pair a good attachment with one bad argument, which shows that a single bad
  // argument refuses the whole command instead of sharing the rest. The last runs with no
  // arguments at all.
  const Case cases[] = {
      {{file("report.pdf"), (root_ / "missing.pdf").string()},
       "\"" + (root_ / "missing.pdf").string() + "\": no such file, and not a URL"},
      {{file("report.pdf"), "--item", (root_ / "folder").string()}, "is a directory"},
      {{"--note-file", (root_ / "missing-note.txt").string(), file("report.pdf")},
       "cannot read the note"},
      {{"--frobnicate", file("report.pdf")}, "--frobnicate"},
      {{}, "nothing to share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ChildResult result = share(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.standardError, HasSubstr(c.says));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_FALSE(launchedAtAll());
}

// `tessary-share notes.txt && rm notes.txt` once handed over an empty package with status 0.
TEST_F(TessaryShareTest, NothingShareableAndNoNoteIsAUsageErrorAndNothingIsMade) {
  installApplication();
  writeFile(file("notes.txt"), "plain text\n");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
  };
  // A text file exists and is readable but is not something the extension takes, and a link
  // without a file makes no entry of its own. "--note=" is the joined spelling of an empty note.
  const Case cases[] = {
      {.what = "a text file", .arguments = {file("notes.txt")}},
      {.what = "an empty note", .arguments = {"--note", "", file("notes.txt")}},
      {.what = "a link alone", .arguments = {"--note=", "https://example.com/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult result = share(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.standardError, HasSubstr("nothing to share"));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
  EXPECT_FALSE(launchedAtAll());

  // A note alone is worth handing over.
  const ChildResult noteOnly = share({"--note", "just this", file("notes.txt")});
  ASSERT_EQ(noteOnly.status, 0) << noteOnly.standardError;
  const nlohmann::json manifest = manifestOf(packageOf(noteOnly));
  EXPECT_EQ(manifest["note"], "just this");
  EXPECT_TRUE(manifest["files"].empty());
}

// Item 1 holds a text file, two shareable files and a link; item 2 holds a link alone. The text
// file and both links are reported and dropped, which leaves two entries. Items are numbered from
// 1 in the messages, and the count of 2 files leaves out the ignored one.
TEST_F(TessaryShareTest, SaysWhichAttachmentsTheExtensionWillIgnore) {
  installApplication();
  writeFile(file("notes.txt"), "plain text\n");
  const ChildResult result =
      share({"--note", "", file("notes.txt"), file("report.pdf"), file("photo.png"),
             "https://example.com/a", "--item", "https://example.com/b"});
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_THAT(result.standardError, HasSubstr("ignoring \"notes.txt\" (item 1)"));
  EXPECT_THAT(result.standardError, HasSubstr("ignoring \"https://example.com/a\" (item 1)"));
  EXPECT_THAT(result.standardError, HasSubstr("this item has 2 files"));
  EXPECT_THAT(result.standardError, HasSubstr("ignoring \"https://example.com/b\" (item 2)"));
  EXPECT_THAT(result.standardError, Not(HasSubstr("report.pdf")));
  EXPECT_EQ(manifestOf(packageOf(result))["files"].size(), 2u);
}

// A pasted note lost everything after its first blank line, and the rest of the paste was left
// on the terminal for the shell to run once the program had ended.
TEST_F(TessaryShareTest, TheComposeSheetPostsTheNoteAsTypedAndLeavesNoInputBehind) {
  installApplication();
  // Started as a Child and not through share(), because the test has to type while the program
  // runs. No --note is given, so the program asks for one on the terminal.
  Child child(command({"--title", "Q2", file("report.pdf"), "https://example.com/q2"}),
              environment(), onATerminal(/*holdTerminal=*/true));
  // Typing waits until the sheet's key hints are on the screen, which shows that the program has
  // got as far as asking.
  ASSERT_TRUE(child.waitForScreen("Ctrl-C cancels")) << child.screen();
  EXPECT_THAT(child.screen(), HasSubstr("Tessary"));
  EXPECT_THAT(child.screen(), HasSubstr("report.pdf"));
  EXPECT_THAT(child.screen(), HasSubstr("PDF document"));
  // The size of the fixture's report.pdf; replacing that file with one of another length changes
  // this text.
  EXPECT_THAT(child.screen(), HasSubstr("591 bytes"));
  EXPECT_THAT(child.screen(), HasSubstr("https://example.com/q2"));
  EXPECT_THAT(child.screen(), HasSubstr("Ctrl-D at the start of a line posts"));
  child.type("First line\n");
  ASSERT_TRUE(child.waitForScreen("First line"));
  // A paste: blank lines, then Ctrl-D, then more that nobody will read.
  child.type("  second line  \n\n\nafter the gap\n\x04rm -rf leftover\n");
  const ChildResult result = child.finish();
  ASSERT_EQ(result.status, 0) << result.standardError;
  // The note ends at Ctrl-D, which follows a newline and so stands at the start of a line. Outer
  // spaces and the blank lines in the middle are kept, and neither the Ctrl-D nor the text after
  // it is included.
  EXPECT_EQ(manifestOf(packageOf(result))["note"],
            "First line\n  second line  \n\n\nafter the gap\n");
  // The 16 bytes of "rm -rf leftover" and its newline came after the Ctrl-D and must be gone from
  // the terminal when the program ends, or the shell would take them as a command.
  EXPECT_EQ(child.unreadInput(), 0);
}

TEST_F(TessaryShareTest, CtrlCInTheComposeSheetCancelsAndMakesNothing) {
  installApplication();
  Child child(command({file("report.pdf")}), environment(), onATerminal());
  ASSERT_TRUE(child.waitForScreen("Ctrl-C cancels")) << child.screen();
  child.type("half a note");
  child.type("\x03");  // the terminal turns it into SIGINT for the program
  const ChildResult result = child.finish();
  // Cancelling has its own status, distinct from 1 for a failed run and 2 for a usage error, so a
  // script can tell that the user chose to stop.
  EXPECT_EQ(result.status, 3) << result.standardError;
  EXPECT_THAT(result.standardError, HasSubstr("Cancelled"));
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_TRUE(temporaryFolderIsEmpty());
  EXPECT_FALSE(launchedAtAll());
}

TEST_F(TessaryShareTest, SettingsGivenOnTheCommandLineHoldForOneRun) {
  installApplication();
  const ChildResult debug = share({"-Debug", "YES", "--note", "", file("report.pdf")});
  ASSERT_EQ(debug.status, 0) << debug.standardError;
  // In debug mode the extension's log lines also go to standard error.
  EXPECT_THAT(debug.standardError,
              HasSubstr("ShareExtension: package=" + packageOf(debug).filename().string()));

  // Runs second on purpose: if -Debug YES had been stored instead of applied to one run, the log
  // lines would appear again here.
  const ChildResult quiet = share({"--note", "", file("report.pdf")});
  ASSERT_EQ(quiet.status, 0) << quiet.standardError;
  EXPECT_THAT(quiet.standardError, Not(HasSubstr("ShareExtension:")));
}

// No application is installed in this test, so both options must answer without looking for one.
// Their text goes to standard output, and neither run may leave a package behind.
TEST_F(TessaryShareTest, HelpAndVersion) {
  const ChildResult help = share({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.standardOutput, HasSubstr("Exit status:"));
  EXPECT_THAT(help.standardOutput, HasSubstr("-Debug YES"));
  const ChildResult version = share({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.standardOutput, HasSubstr("tessary-share "));
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

}  // namespace
