/*
 * Checks the summary, body and urgency that notificationText gives for each kind of outcome, as
 * one table of rows and one loop. The expected strings are the English message texts, which
 * gettext returns when it finds no translation, so the test relies on no catalog being in effect.
 * No bus or server is involved: bodies are compared before any escaping for markup, which is why
 * "&" and "<" appear as they are.
 */
#include "host/notify/NotificationText.h"

#include <gtest/gtest.h>

namespace tessary::notify {
namespace {

// Typographic quotes around a name, as the body shows it.
std::string quoted(const std::string& name) {
  // The UTF-8 bytes of U+201C and U+201D. They are spelled out again here so that the expectation
  // does not depend on the code under test.
  return "\xe2\x80\x9c" + name + "\xe2\x80\x9d";
}

TEST(NotificationText, OfEachOutcome) {
  struct Row {
    const char* name;
    Outcome outcome;
    // Members a row leaves out keep their defaults and are still compared, so a row with only a
    // summary also demands an empty body and the default urgency.
    NotificationText expected;
  };
  // The singular or plural form follows the number put into the sentence. With seven names, five
  // are listed and 7 - 5 = 2 gives "2 more files"; with six, 6 - 5 = 1 gives "1 more file". The
  // file named "{count}" survives because the number is substituted before the names are. For two
  // files and one link the summary counts 2 + 1 = 3 items and the body splits them up. In the line
  // break row the newline and the tab each become one U+FFFD.
  const Row rows[] = {
      {.name = "one file",
       .outcome = HandedOver{.files = 1},
       .expected = {.summary = "1 file shared with Tessary"}},
      {.name = "several files",
       .outcome = HandedOver{.files = 3},
       .expected = {.summary = "3 files shared with Tessary"}},
      {.name = "one link",
       .outcome = HandedOver{.links = 1},
       .expected = {.summary = "1 link shared with Tessary"}},
      {.name = "files and a link",
       .outcome = HandedOver{.files = 2, .links = 1},
       .expected = {.summary = "3 items shared with Tessary", .body = "2 files and 1 link"}},
      {.name = "a file and links",
       .outcome = HandedOver{.files = 1, .links = 2},
       .expected = {.summary = "3 items shared with Tessary", .body = "1 file and 2 links"}},
      {.name = "nothing but a note",
       .outcome = HandedOver{},
       .expected = {.summary = "Shared with Tessary"}},
      {.name = "not handed over: the cause",
       .outcome = NotHandedOver{.cause = "the Tessary application could not be started"},
       .expected = {.summary = "Not shared with Tessary",
                    .body = "the Tessary application could not be started",
                    .urgency = Urgency::critical}},
      {.name = "one file not stored",
       .outcome = HandedOverIncomplete{.notStored = {"Q&A <draft>.pdf"}},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = quoted("Q&A <draft>.pdf") + " was not stored",
                    .urgency = Urgency::critical}},
      {.name = "two files not stored",
       .outcome = HandedOverIncomplete{.notStored = {"a", "b"}},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = quoted("a") + ", " + quoted("b") + " were not stored",
                    .urgency = Urgency::critical}},
      // Past five names the rest are counted; a name that looks like a placeholder stays a name.
      {.name = "many files not stored",
       .outcome = HandedOverIncomplete{.notStored = {"{count}", "b", "c", "d", "e", "f", "g"}},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = quoted("{count}") + ", " + quoted("b") + ", " + quoted("c") + ", " +
                            quoted("d") + ", " + quoted("e") + " and 2 more files were not stored",
                    .urgency = Urgency::critical}},
      {.name = "one more file than are listed",
       .outcome = HandedOverIncomplete{.notStored = {"a", "b", "c", "d", "e", "f"}},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = quoted("a") + ", " + quoted("b") + ", " + quoted("c") + ", " +
                            quoted("d") + ", " + quoted("e") + " and 1 more file were not stored",
                    .urgency = Urgency::critical}},
      {.name = "a name with a line break",
       .outcome = HandedOverIncomplete{.notStored = {"two\nlines\t.txt"}},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = quoted("two\xef\xbf\xbdlines\xef\xbf\xbd.txt") + " was not stored",
                    .urgency = Urgency::critical}},
      {.name = "the manifest missing",
       .outcome = HandedOverIncomplete{.manifestMissing = true},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = "The list of the package's contents could not be written.",
                    .urgency = Urgency::critical}},
      {.name = "a file and the manifest missing",
       .outcome = HandedOverIncomplete{.notStored = {"a"}, .manifestMissing = true},
       .expected = {.summary = "Shared with Tessary, but incomplete",
                    .body = quoted("a") +
                            " was not stored\n"
                            "The list of the package's contents could not be written.",
                    .urgency = Urgency::critical}},
  };
  for (const Row& row : rows) {
    // The variant's alternative selects the text, so a new kind of outcome needs rows of its own
    // here.
    const NotificationText text = notificationText(row.outcome);
    // EXPECT lets the other fields and the remaining rows still be checked after a mismatch; the
    // row name tells which one failed.
    EXPECT_EQ(text.summary, row.expected.summary) << row.name;
    EXPECT_EQ(text.body, row.expected.body) << row.name;
    EXPECT_EQ(text.urgency, row.expected.urgency) << row.name;
  }
}

}  // namespace
}  // namespace tessary::notify
