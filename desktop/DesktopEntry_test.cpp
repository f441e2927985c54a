/*
 * Pins down how desktop entry text is parsed, how its keys are read back, and how an Exec line
 * turns into argument lists. The parsing tests hand raw text to DesktopEntry::parse, while the
 * Exec tests build an entry with entryWith and pass it to commandLinesFor with URLs, the entry's
 * path and a locale. Most tests loop over a table under SCOPED_TRACE, so a failure names its row.
 * DesktopWorkspace builds on the same calls, so a changed expectation here changes which entries
 * it finds and what it starts.
 */
#include "desktop/DesktopEntry.h"

#include <gtest/gtest.h>

namespace tessary::desktop {

using platform::Path;
using platform::URL;

namespace {

using Commands = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

// Puts `keys` after a Type and a Name in the same group. Since a later key replaces an earlier
// one, a row may give its own Name: "Name=N" wins over "Name=App".
DesktopEntry entryWith(const std::string& keys) {
  auto entry = DesktopEntry::parse("[Desktop Entry]\nType=Application\nName=App\n" + keys);
  // EXPECT, because ASSERT can't be used in a function that returns a value. The message is
  // evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(entry) << entry.error().message;
  // After a failed parse the test is already marked as failed; the bare header only gives the
  // caller an entry to go on with.
  return entry ? std::move(entry).value() : *DesktopEntry::parse("[Desktop Entry]\n");
}

// A nullopt value stands for two cases: the group lacks the key, or its value is not UTF-8, which
// makes the key unreadable but not the entry invalid. In the escapes row the file holds
// X=\sa\tb\\c\n, read as space, a, tab, b, backslash, c, newline.
TEST(DesktopEntryTest, KeyFileRules) {
  const struct {
    const char* what;
    // A std::string, so that the row with the s suffix keeps the bytes after its NUL; a const
    // char* would end there.
    std::string text;
    const char* key;
    std::optional<std::string> value;  // of `key`; the entry must be valid
  } cases[] = {
      {.what = "comments, blank lines and spaces around =",
       .text = "# a comment\n\n[Desktop Entry]\n  # another\nExec  =  prog %f\n",
       .key = "Exec",
       .value = "prog %f"},
      {.what = "a later key replaces an earlier one",
       .text = "[Desktop Entry]\nExec=first\nExec=second\n",
       .key = "Exec",
       .value = "second"},
      {.what = "another group's keys are not the entry's",
       .text = "[Desktop Entry]\nName=A\n[Desktop Action new]\nExec=action\n",
       .key = "Exec",
       .value = std::nullopt},
      {.what = "escapes",
       .text = "[Desktop Entry]\nX=\\sa\\tb\\\\c\\n\n",
       .key = "X",
       .value = " a\tb\\c\n"},
      // The desktop's reader keeps the backslash of an escape it does not define, and drops one
      // that ends the value.
      {.what = "an unknown escape",
       .text = "[Desktop Entry]\nX=a\\$b\\;c\\\n",
       .key = "X",
       .value = "a\\$b\\;c"},
      {.what = "lines ending in CR LF",
       .text = "[Desktop Entry]\r\nExec=prog %f\r\n",
       .key = "Exec",
       .value = "prog %f"},
      {.what = "a NUL byte ends the line",
       .text = "[Desktop Entry]\nX=a\0b\n\0junk\n"s,
       .key = "X",
       .value = "a"},
      {.what = "a repeated [Desktop Entry] adds to the first",
       .text = "[Desktop Entry]\nExec=one\n[Other]\nExec=two\n[Desktop Entry]\nExec=three\n",
       .key = "Exec",
       .value = "three"},
      {.what = "a vertical tab is no space",
       .text = "[Desktop Entry]\nX=\vx\n",
       .key = "X",
       .value = "\vx"},
      {.what = "bytes beyond ASCII in a locale suffix",
       .text = "[Desktop Entry]\nName[de\xbb]=x\n",
       .key = "Name[de\xbb]",
       .value = "x"},
      {.what = "a value that is not UTF-8",
       .text = "[Desktop Entry]\nExec=prog\xff %f\n",
       .key = "Exec",
       .value = std::nullopt},
      {.what = "a localised key is a key of its own",
       .text = "[Desktop Entry]\nName[de]=B\n",
       .key = "Name",
       .value = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto entry = DesktopEntry::parse(c.text);
    // Leaves the whole test at the first row that does not parse, since the next line dereferences
    // the entry.
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->string(c.key), c.value);
  }
}

// One bad line rejects the whole text, even when it stands in another group, as "Name]=x" does. A
// vertical tab may start a value but may not follow a header or fill a line. The outcome matters
// to lookUp, which passes over an entry that does not parse and tries the next folder.
TEST(DesktopEntryTest, TextThatIsNoDesktopEntryIsRejected) {
  const std::string texts[] = {
      "",
      "# only a comment\n",
      "[Other Group]\nType=Application\n[Desktop Entry]\nExec=prog\n",
      "Type=Application\n[Desktop Entry]\n",
      "[Desktop Entry]\nnot a key\n",
      "[Desktop Entry]\n=value\n",
      "[Desktop Entry\nExec=prog\n",
      "[Desktop Entry]\v\nExec=prog\n",
      "[Desktop Entry]\nName[de=x\n",
      "[Desktop Entry]\nName [de]=x\n",
      "[Desktop Entry]\n[Desktop Action a]\nName]=x\n",
      "[Desktop Entry]\n[Desk\x01top]\n",
      "[Desktop Entry]\nEncoding=Legacy-Mixed\n",
      // The name runs to the last "]" of the line, past the NUL.
      "[Desktop Entry]\0x]\nExec=prog\n"s,
      "[Desktop Entry]\n\v\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto entry = DesktopEntry::parse(text);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().domain, kDesktopEntryErrorDomain);
    EXPECT_EQ(entry.error().code, kDesktopEntryInvalid);
  }
}

// The locale is matched from the most specific key down: de_AT.UTF-8 drops its encoding to find
// Name[de_AT], and sr_RS@latin drops its country but keeps the modifier to find Name[sr@latin]. A
// key's suffix is taken literally, so de_CH does not match Name[de_CH.UTF-8] and falls back to
// Name[de].
TEST(DesktopEntryTest, BooleansAndLocales) {
  const DesktopEntry entry = entryWith(
      "Hidden=true \nNoDisplay=1\nTerminal=True\nName[de]=Deutsch\nName[de_AT]=Austria\n"
      "Name[sr@latin]=Latinica\nName[de_CH.UTF-8]=Schweiz\nName[C]=Cee\nStartupNotify=true\\s\n");
  // The space after "true" in the text is ignored here, whereas the escaped \s of StartupNotify
  // stays part of the value and makes it false.
  EXPECT_TRUE(entry.isHidden());
  EXPECT_TRUE(entry.boolean("NoDisplay"));
  EXPECT_FALSE(entry.boolean("Terminal"));
  EXPECT_FALSE(entry.boolean("Absent"));
  EXPECT_FALSE(entry.boolean("StartupNotify")) << "escapes are not undone in a boolean";
  const struct {
    const char* locale;
    const char* name;
  } cases[] = {
      {"de_AT.UTF-8", "Austria"}, {"de_CH.UTF-8", "Schweiz"},
      {"de_CH", "Deutsch"},       {"sr_RS@latin", "Latinica"},
      {"fr_FR", "App"},           {"C", "Cee"},
      {"POSIX", "App"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(entry.localeString("Name", c.locale), c.name) << c.locale;
}

// Without %F or %U there is one command per file; with one of them a single command takes them
// all. In "%f %F" with a and b, %f takes a and %F takes what is left, b. A word made only of codes
// that give nothing disappears, but a quoted "" stays as an empty argument.
TEST(DesktopEntryTest, ExecLinesExpandTheirFieldCodes) {
  // The space in this path shows that a file's path is not split again once it is put in:
  // "--file=%f" stays one argument.
  const URL a = URL::fileURL("/tmp/a b.tessary-package");
  const URL b = URL::fileURL("/tmp/b");
  const URL web = *URL::parse("https://example.com/x?y=1");
  const Path entryPath = "/apps/app.desktop";
  const struct {
    const char* what;
    // Backslashes are undone twice, first as key file escapes and then as shell quoting. In the
    // last row \\$c becomes \$c and then $c, while \\x becomes \x and keeps its backslash, as a
    // shell does within double quotes.
    std::string keys;
    std::vector<URL> urls;
    // One inner list per program to start, in the order of the files, each beginning with the
    // program's name.
    Commands expected;
  } cases[] = {
      {.what = "a path is one argument",
       .keys = "Exec=prog %f",
       .urls = {a},
       .expected = {{"prog", a.path()}}},
      // Deprecated: the desktop's launcher used to give the folder or the bare name.
      {.what = "deprecated codes are removed",
       .keys = "Exec=prog %d %D %n %N %v %m %f",
       .urls = {a},
       .expected = {{"prog", a.path()}}},
      {.what = "a code inside a word",
       .keys = "Exec=prog --file=%f",
       .urls = {a},
       .expected = {{"prog", "--file=" + a.path().string()}}},
      {.what = "%F takes every file",
       .keys = "Exec=prog %F",
       .urls = {a, b},
       .expected = {{"prog", a.path(), b.path()}}},
      {.what = "%f starts a program per file",
       .keys = "Exec=prog %f",
       .urls = {a, b},
       .expected = {{"prog", a.path()}, {"prog", b.path()}}},
      {.what = "%U gives a file as its path and other URLs as they are",
       .keys = "Exec=prog %U",
       .urls = {a, web},
       .expected = {{"prog", a.path(), web.absoluteString()}}},
      // As the desktop's launcher does: as if the line ended in %f.
      {.what = "a line without codes takes the file last",
       .keys = "Exec=prog --x",
       .urls = {a},
       .expected = {{"prog", "--x", a.path()}}},
      {.what = "a line without codes starts a program per file",
       .keys = "Exec=prog",
       .urls = {a, b},
       .expected = {{"prog", a.path()}, {"prog", b.path()}}},
      {.what = "even after a comment",
       .keys = "Exec=prog # comment",
       .urls = {a},
       .expected = {{"prog", a.path()}}},
      {.what = "codes take the files in turn",
       .keys = "Exec=prog %f %F",
       .urls = {a, b},
       .expected = {{"prog", a.path(), b.path()}}},
      {.what = "%F leaves %f nothing",
       .keys = "Exec=prog %F %f",
       .urls = {a, b},
       .expected = {{"prog", a.path(), b.path()}}},
      {.what = "the icon in the locale",
       .keys = "Exec=prog %i\nIcon=app-icon\nIcon[de]=de-icon",
       .urls = {},
       .expected = {{"prog", "--icon", "de-icon"}}},
      {.what = "%f skips what is no file",
       .keys = "Exec=prog %f",
       .urls = {web},
       .expected = {{"prog"}}},
      {.what = "no file leaves no argument",
       .keys = "Exec=prog %F end",
       .urls = {},
       .expected = {{"prog", "end"}}},
      {.what = "icon, name and location",
       .keys = "Exec=prog %i %c %k\nIcon=app-icon\nName[de]=Anwendung",
       .urls = {},
       .expected = {{"prog", "--icon", "app-icon", "Anwendung", entryPath}}},
      {.what = "no icon, no --icon", .keys = "Exec=prog %i", .urls = {}, .expected = {{"prog"}}},
      {.what = "%% and codes that mean nothing",
       .keys = "Exec=prog 100%% %x%",
       .urls = {},
       .expected = {{"prog", "100%", "%"}}},
      {.what = "shell quoting",
       .keys = R"(Exec="/opt/my app/run" "a \\"b\\" \\$c \\x" 'd "e' f\\ g "" # rest)",
       .urls = {},
       .expected = {{"/opt/my app/run", "a \"b\" $c \\x", "d \"e", "f g", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With this locale the Icon[de] and Name[de] rows take the German value, and the row that has
    // only a plain Icon falls back to it.
    auto commands = commandLinesFor(entryWith(c.keys), entryPath, c.urls, "de_DE.UTF-8");
    ASSERT_TRUE(commands) << commands.error().message;
    EXPECT_EQ(*commands, c.expected);
  }
}

// These entries parse; it is the Exec line that fails. An error is needed rather than an empty
// command, because launch calls front() on each command and on the list of started programs. "prog
// \\\\" reaches the splitter as "prog \", a backslash with nothing after it to quote.
TEST(DesktopEntryTest, ExecLinesThatCannotBeSplitAreNotLaunchable) {
  const char* const keys[] = {
      "",
      "Exec=",
      "Exec=\"prog",
      "Exec=prog 'arg",
      "Exec=prog \\\\",
      "Exec=# only a comment",
      "Exec=%F",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // No URLs, so "%F" alone expands to nothing and leaves no program to run.
    auto commands = commandLinesFor(entryWith(key), "/apps/app.desktop", {}, "C");
    ASSERT_FALSE(commands);
    EXPECT_EQ(commands.error().domain, kDesktopEntryErrorDomain);
    EXPECT_EQ(commands.error().code, kDesktopEntryNotLaunchable);
  }
}

// Whether a program is started per file follows the codes the line holds. A "%F" in single quotes
// or after a backslash is text, and a "#" after a code that gives nothing is no comment: either
// once made the count differ from what the expansion then read, so that one program got every
// file and its %f took only the first; the others were dropped.
TEST(DesktopEntryTest, EachFileReachesTheProgramItsCodeStarts) {
  // Two files are needed: with one, a program per file and one program for all would give the same
  // commands.
  const URL a = URL::fileURL("/tmp/a"), b = URL::fileURL("/tmp/b");
  const struct {
    const char* keys;
    Commands expected;
  } cases[] = {
      {.keys = "Exec=prog '%F' %f",
       .expected = {{"prog", "%F", a.path()}, {"prog", "%F", b.path()}}},
      {.keys = R"(Exec=prog \\%F %f)",
       .expected = {{"prog", "%F", a.path()}, {"prog", "%F", b.path()}}},
      {.keys = "Exec=prog %c# %f\nName=N",
       .expected = {{"prog", "N#", a.path()}, {"prog", "N#", b.path()}}},
  };
  // In the second row the key file escape turns \\%F into \%F, and the shell backslash then makes
  // it the text %F. That leaves %f as the one live code, hence two commands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto commands = commandLinesFor(entryWith(c.keys), "/apps/app.desktop", {a, b}, "C");
    ASSERT_TRUE(commands) << commands.error().message;
    EXPECT_EQ(*commands, c.expected);
  }
}

// What is a comment is read from the line alone: a code that gives nothing leaves a "#" after it
// as text, as a shell leaves one after a variable that is empty.
TEST(DesktopEntryTest, AHashAfterAnEmptyCodeIsText) {
  // Stands in for the field code expansion: it is called with a code's letter and returns the
  // words to put in its place, here none.
  const auto nothing = [](char) { return std::vector<std::string>(); };
  auto words = splitCommandLine("prog %i#x %i # comment", nothing);
  ASSERT_TRUE(words) << words.error().message;
  // The first %i vanishes but its word goes on with "#x"; the second is a whole word and leaves
  // none; the last "#" starts a word, so it opens a comment.
  EXPECT_EQ(*words, (std::vector<std::string>{"prog", "#x"}));
}

}  // namespace
}  // namespace tessary::desktop
