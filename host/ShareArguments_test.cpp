/*
 * Feeds argument lists, without the program's name, to parseCommandLine and checks which side of
 * its variant comes back: the parsed ShareArguments, or an EarlyExit with a status and the text
 * for the two output streams. Tests of accepted command lines go through parsedOrFail, which
 * reports an unexpected exit; those of usage errors, help and version take the EarlyExit apart
 * themselves. The larger tests loop over a table, with SCOPED_TRACE naming the row that failed.
 */
#include "host/ShareArguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::host {
namespace {

using ::testing::HasSubstr;

// ADD_FAILURE records the failure and goes on, as the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller then compares default arguments, so its own
// expectations may fail as well: the early exit printed here is the cause.
ShareArguments parsedOrFail(const std::vector<std::string>& arguments) {
  auto parsed = parseCommandLine(arguments);
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    ADD_FAILURE() << "early exit " << early->status << ": " << early->standardError;
    return {};
  }
  return std::get<ShareArguments>(parsed);
}

// The rows write an item as its title, then its attachments. They leave the descriptors out, so
// those must come back empty for the items to compare equal.
struct ItemCase {
  const char* what;
  std::vector<std::string> arguments;
  std::vector<ItemArguments> items;
};

// A title belongs to the item open where it stands, and --item closes that one. So "First", a.pdf,
// --item, b.pdf, "Second" gives two items, the second titled after its file. In "--title=--item"
// the word is a value: that row has two items, not three.
TEST(ShareArgumentsTest, AttachmentsAndTitlesFallIntoItemsInCommandLineOrder) {
  // Literals are split after \x1e where a hex digit follows, since a hex escape takes in all the
  // hex digits after it: "\x1e0" would be one escape, too large for a char.
  const ItemCase cases[] = {
      {"one item", {"a.pdf", "https://x.test/"}, {{std::nullopt, {"a.pdf", "https://x.test/"}}}},
      {"title before or after its attachments",
       {"--title", "First", "a.pdf", "--item", "b.pdf", "--title", "Second"},
       {{"First", {"a.pdf"}}, {"Second", {"b.pdf"}}}},
      {"--item only starts a new item",
       {"a.pdf", "b.png", "--item", "c.eml", "--item", "d.pdf"},
       {{std::nullopt, {"a.pdf", "b.png"}}, {std::nullopt, {"c.eml"}}, {std::nullopt, {"d.pdf"}}}},
      {"a title may be empty or look like an option",
       {"--title", "", "a.pdf", "--item", "--title=--item", "b.pdf"},
       {{"", {"a.pdf"}}, {"--item", {"b.pdf"}}}},
      {"after -- everything is an attachment",
       {"a.pdf", "--", "--item", "-x", "[a,b]"},
       {{std::nullopt, {"a.pdf", "--item", "-x", "[a,b]"}}}},
      {"bytes that are not UTF-8 are kept",
       {"caf\xe9.pdf", "--title", "T\xff"},
       {{"T\xff", {"caf\xe9.pdf"}}}},
      // Values CLI11 would read as lists, or that look like the stand-ins used to protect such
      // values, in every form an option takes them.
      {"bracketed and look-alike values are kept in every form",
       {"--title=[t,u]", "[a,b].pdf", "--item", "--title", "[v]",
        "\x1e"
        "0\x1e",
        "--item", "--title=\x1etessary-argument-0", "[c", "--",
        "--title=\x1e"
        "1\x1e",
        "x\x1ey"},
       {{"[t,u]", {"[a,b].pdf"}},
        {"[v]",
         {"\x1e"
          "0\x1e"}},
        {"\x1etessary-argument-0",
         {"[c",
          "--title=\x1e"
          "1\x1e",
          "x\x1ey"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the items alone; the tables with a `parsed` field compare the whole ShareArguments.
    EXPECT_EQ(parsedOrFail(c.arguments).items, c.items);
  }
}

// A --name goes to the latest --fd of the same item. Descriptor 3 gets "[b].pdf"; 4 meets --item
// before any --name and stays without one; 5 still gets "c.eml", though a --title stands between
// the two.
TEST(ShareArgumentsTest, DescriptorsJoinTheirItemWithTheNameThatFollowsThem) {
  const ShareArguments parsed =
      parsedOrFail({"a.pdf", "--fd", "3", "--name", "[b].pdf", "--fd=4", "--item", "--fd", "5",
                    "--title", "T", "--name", "c.eml"});
  // Fatal, as the lines below index both items.
  ASSERT_EQ(parsed.items.size(), 2u);
  EXPECT_EQ(parsed.items[0].attachments, std::vector<std::string>{"a.pdf"});
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(parsed.items[0].descriptors,
            (std::vector<DescriptorArgument>{{3, "[b].pdf"}, {4, std::nullopt}}));
  EXPECT_EQ(parsed.items[1].title, "T");
  EXPECT_EQ(parsed.items[1].descriptors, (std::vector<DescriptorArgument>{{5, "c.eml"}}));
}

// The parser hands on the text of --note and the path of --note-file as they were given. Even "-"
// comes back as a plain string: noteFromArguments is what takes it for standard input.
TEST(ShareArgumentsTest, NoteSources) {
  auto none = parsedOrFail({"a.pdf"});
  // Unset and empty must stay apart: noteFromArguments goes by whether the optional holds a value,
  // not by its text.
  EXPECT_EQ(none.note, std::nullopt);
  EXPECT_EQ(none.noteFile, std::nullopt);

  // An empty note is a note: it is posted as the empty string, not as no note.
  EXPECT_EQ(parsedOrFail({"--note", "", "a.pdf"}).note, std::optional<std::string>(""));
  EXPECT_EQ(parsedOrFail({"a.pdf", "--note", "  two\nlines "}).note,
            std::optional<std::string>("  two\nlines "));
  EXPECT_EQ(parsedOrFail({"--note-file", "-", "a.pdf"}).noteFile, std::optional<std::string>("-"));
  // Used to throw out of the parser: the value of the "=" form was taken for a stand-in.
  EXPECT_EQ(parsedOrFail({"--note=\x1etessary-argument-5", "a.pdf"}).note,
            std::optional<std::string>("\x1etessary-argument-5"));
  EXPECT_EQ(parsedOrFail({"--note-file=\x1e"
                          "7\x1e",
                          "a.pdf"})
                .noteFile,
            std::optional<std::string>("\x1e"
                                       "7\x1e"));
}

// "--note=" once took the next argument for its value, so the first file became the note and was
// not shared.
TEST(ShareArgumentsTest, AnEmptyValueAfterEqualsIsEmptyAndNeverTakesTheNextArgument) {
  // The whole result is compared, so a field that a row leaves out must come back with its
  // default. Had "--note=" taken a.pdf, both the note and the items of the first row would differ.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    ShareArguments parsed;
  };
  const Case cases[] = {
      {.what = "--note=",
       .arguments = {"--note=", "a.pdf", "b.pdf"},
       .parsed = {.items = {{std::nullopt, {"a.pdf", "b.pdf"}}}, .note = ""}},
      {.what = "--title=",
       .arguments = {"--title=", "a.pdf", "--item", "--title=", "b.pdf"},
       .parsed = {.items = {{"", {"a.pdf"}}, {"", {"b.pdf"}}}}},
      {.what = "--note= before an option",
       .arguments = {"--note=", "--title=T", "a.pdf"},
       .parsed = {.items = {{"T", {"a.pdf"}}}, .note = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsedOrFail(c.arguments), c.parsed);
  }
}

TEST(ShareArgumentsTest, SheetNotificationsAndFileManagerOptions) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    ShareArguments parsed;
  };
  const std::vector<ItemArguments> oneFile = {{std::nullopt, {"a.pdf"}}};
  // The desktop actions are accepted with no items at all, and --nautilus-selection with one item
  // that has a title and no attachments. makeShareRequest later puts the selected files into that
  // first item.
  const Case cases[] = {
      {.what = "defaults", .arguments = {"a.pdf"}, .parsed = {.items = oneFile}},
      {.what = "--sheet=desktop",
       .arguments = {"--sheet=desktop", "a.pdf"},
       .parsed = {.items = oneFile, .sheet = SheetChoice::desktop}},
      {.what = "--sheet terminal",
       .arguments = {"a.pdf", "--sheet", "terminal"},
       .parsed = {.items = oneFile, .sheet = SheetChoice::terminal}},
      {.what = "--sheet=none with --notify",
       .arguments = {"--notify", "--sheet=none", "a.pdf"},
       .parsed = {.items = oneFile, .sheet = SheetChoice::none, .notify = true}},
      {.what = "--sheet=auto",
       .arguments = {"--sheet=auto", "a.pdf"},
       .parsed = {.items = oneFile, .sheet = SheetChoice::automatic}},
      // The selection is read when the request is made; a title still names its one item.
      {.what = "--nautilus-selection",
       .arguments = {"--nautilus-selection", "--title", "T", "--sheet=none"},
       .parsed = {.items = {{"T", {}}}, .sheet = SheetChoice::none, .nautilusSelection = true}},
      {.what = "--install-desktop-actions",
       .arguments = {"--install-desktop-actions"},
       .parsed = {.desktopActions = DesktopActionsRequest::install}},
      {.what = "--remove-desktop-actions",
       .arguments = {"--remove-desktop-actions"},
       .parsed = {.desktopActions = DesktopActionsRequest::remove}},
      {.what = "--progress-fd",
       .arguments = {"--progress-fd", "7", "a.pdf"},
       .parsed = {.items = oneFile, .progressFd = 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsedOrFail(c.arguments), c.parsed);
  }
}

// Messages count items from 1, and the first is open before any --item. So "a.pdf --item" leaves
// item 2 empty, while "--item a.pdf" leaves item 1 empty and puts the file in item 2.
TEST(ShareArgumentsTest, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
  // An empty value is refused for --note-file, --sheet and --name, unlike for --note and --title,
  // where it is a value like another.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "nothing to share"},
      {{"--note", "x"}, "nothing to share"},
      {{"a.pdf", "--item"}, "item 2 has no attachments"},
      {{"--item", "a.pdf"}, "item 1 has no attachments"},
      {{"--title", "A", "--title", "B", "a.pdf"}, "--title given twice for item 1"},
      {{"--note", "x", "--note-file", "n.txt", "a.pdf"}, "excludes"},
      {{"--bogus", "a.pdf"}, "--bogus"},
      {{"a.pdf", "--title"}, "--title"},
      {{"--note-file=", "a.pdf"}, "--note-file needs a PATH"},
      {{"--note-file", "", "a.pdf"}, "--note-file needs a PATH"},
      {{"--sheet=window", "a.pdf"}, "--sheet"},
      {{"--sheet=", "a.pdf"}, "--sheet"},
      {{"--progress-fd=-1", "a.pdf"}, "--progress-fd"},
      {{"--progress-fd", "x", "a.pdf"}, "--progress-fd"},
      {{"--nautilus-selection", "a.pdf"}, "--nautilus-selection takes no ATTACHMENT"},
      {{"--nautilus-selection", "--item"}, "--nautilus-selection takes no ATTACHMENT"},
      {{"--install-desktop-actions", "a.pdf"}, "--install-desktop-actions takes no other"},
      {{"--notify", "--remove-desktop-actions"}, "--remove-desktop-actions takes no other"},
      {{"--install-desktop-actions", "--remove-desktop-actions"}, "exclude each other"},
      {{"--name", "a.pdf", "--fd", "3"}, "--name must follow the --fd"},
      {{"--fd", "3", "--item", "--name", "a.pdf"}, "--name must follow the --fd"},
      {{"--fd", "3", "--name", "a", "--name", "b"}, "--name given twice for --fd 3"},
      {{"--fd", "3", "--name="}, "--name needs a NAME"},
      {{"--fd", "-1"}, "--fd"},
      {{"--nautilus-selection", "--fd", "3"}, "--nautilus-selection takes no ATTACHMENT"},
      // A settings pair that was not taken out before parsing is not an attachment.
      {{"-Debug", "maybe", "a.pdf"}, "-Debug"},
      // The message names the argument as given, not the stand-in it had while parsing.
      {{"[a.pdf",
        "--bogus=[x\x1e"
        "0\x1e"},
       "--bogus=[x\x1e"
       "0\x1e"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    auto parsed = parseCommandLine(arguments);
    // Fatal, as std::get would throw on parsed arguments. It ends the whole test, so the rows
    // after one that is wrongly accepted do not run.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    const auto& early = std::get<EarlyExit>(parsed);
    EXPECT_EQ(early.status, kExitUsage);
    EXPECT_THAT(early.standardError, HasSubstr(message));
    EXPECT_THAT(early.standardError, HasSubstr("--help"));
    // A usage error writes to standard error alone, so a caller that reads standard output gets no
    // message mixed into it.
    EXPECT_EQ(early.standardOutput, "");
  }
}

TEST(ShareArgumentsTest, HelpDocumentsExitStatusesAndSettings) {
  auto parsed = parseCommandLine({"--help"});
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
  const auto& help = std::get<EarlyExit>(parsed);
  // An EarlyExit is not always an error: help and version end the program too, but with status 0
  // and their text on standard output.
  EXPECT_EQ(help.status, 0);
  for (const char* text :
       {"--item", "--title", "--note-file", "--sheet", "--notify", "--nautilus-selection",
        "--install-desktop-actions", "--remove-desktop-actions", "-Debug YES", "-LogVerbose YES",
        "0  the package was handed over", "1  not handed over", "2  usage error", "3  cancelled"}) {
    EXPECT_THAT(help.standardOutput, HasSubstr(text));
  }

  auto version = parseCommandLine({"--version"});
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(version));
  EXPECT_EQ(std::get<EarlyExit>(version).status, 0);
  // Checks the text before the version number, so a new version does not break the test.
  EXPECT_THAT(std::get<EarlyExit>(version).standardOutput, HasSubstr("tessary-share "));
}

}  // namespace
}  // namespace tessary::host
