/*
 * Checks the two writers of the manifest, the indented bytes and the one-line log text, against
 * literals and against a second implementation that serves as an oracle. Slots, stored names,
 * links and a note are built in memory and passed straight to the writers, so no file, controller
 * or logger takes part. Literals pin the layout and member order, while the oracle comparisons
 * carry the escaping and masking of awkward text. The masking test instead looks for what must be
 * gone, and what must remain, after a second masking pass.
 */
#include "TessaryShareExtension/Manifest.h"

#include <gtest/gtest.h>

#include "TessaryShareExtension/testing/ManifestOracle.h"
#include "log/Redact.h"

namespace tessary::extension {
namespace {

using testing::slotTexts;

// An absent argument and an empty one give different slots: the writers test whether a member is
// present, not whether it has text. With slot("Report.pdf", "") the entry gets "title": "", and
// with slot("Report.pdf") it has no "title" at all.
Slot slot(std::optional<std::string> suggestedName = std::nullopt,
          const std::optional<std::string>& title = std::nullopt) {
  Slot s;
  s.suggestedName = std::move(suggestedName);
  // The slot holds its title through a shared pointer, so even an empty title must become a
  // non-null pointer to an empty string to count as present.
  if (title)
    s.title = std::make_shared<const std::string>(*title);
  return s;
}

// The main application parses these bytes, so they are checked exactly.
TEST(ManifestTest, BytesForTypicalPosts) {
  struct Case {
    const char* label;
    std::vector<Slot> slots;
    SlotTexts storedFiles, sharedLinks;
    std::optional<std::string> note;
    std::string expected;
  };
  // An absent note and an empty one give the same bytes, which the first two cases show between
  // them. The third case keeps the note's outer spaces, so trimming in the writer would fail here.
  const Case cases[] = {
      {"no slots, no note", {}, {}, {}, std::nullopt, "{\n  \"files\": [],\n  \"note\": \"\"\n}\n"},
      {"filename only",
       {slot()},
       slotTexts({{0, "abc.pdf"}}),
       {},
       "",
       "{\n  \"files\": [\n    {\n      \"filename\": \"abc.pdf\"\n    }\n  ],\n"
       "  \"note\": \"\"\n}\n"},
      {"every member, sorted; an empty title is kept",
       {slot("Report.pdf", "")},
       slotTexts({{0, "abc.pdf"}}),
       slotTexts({{0, "https://example.com/r"}}),
       "  see\nthis ",
       "{\n  \"files\": [\n    {\n      \"filename\": \"abc.pdf\",\n      \"name\": "
       "\"Report.pdf\",\n"
       "      \"title\": \"\",\n      \"url\": \"https://example.com/r\"\n    }\n  ],\n"
       "  \"note\": \"  see\\nthis \"\n}\n"},
      // Slot order, not completion order; a slot whose file failed is left out even with a link.
      {"second of three failed",
       {slot("one.pdf"), slot("two.pdf"), slot("three.pdf")},
       slotTexts({{2, "c.pdf"}, {0, "a.pdf"}}),
       slotTexts({{1, "https://two"}}),
       "n",
       "{\n  \"files\": [\n    {\n      \"filename\": \"a.pdf\",\n      \"name\": \"one.pdf\"\n"
       "    },\n    {\n      \"filename\": \"c.pdf\",\n      \"name\": \"three.pdf\"\n    }\n  ],\n"
       "  \"note\": \"n\"\n}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serializeManifest(c.slots, c.storedFiles, c.sharedLinks, c.note), c.expected)
        << c.label;
  }
}

// The log file masks the whole line once more; what matters is what is left after that.
TEST(ManifestTest, LogTextKeepsNoValueThatMaskingWouldHide) {
  struct Case {
    const char* what;
    std::vector<Slot> slots;
    std::optional<std::string> note;
    // Must not be empty, since find() reports an empty string at position 0, and must not occur in
    // the stored names, which have to survive.
    std::string hidden;
  };
  const Case cases[] = {
      {.what = "a value takes in the key word of the next",
       .slots = {slot("a.pdf", "token=abc"), slot("password hunter2.pdf")},
       .note = std::nullopt,
       .hidden = "hunter2"},
      {.what = "a tab after a key word",
       .slots = {slot("a.pdf", "password\thunter2")},
       .note = std::nullopt,
       .hidden = "hunter2"},
      {.what = "a line break after a key word",
       .slots = {},
       .note = "my secret:\nsauce",
       .hidden = "sauce"},
      {.what = "the home folder",
       .slots = {slot("/home/alice/x.pdf")},
       .note = "",
       .hidden = "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlotTexts stored;
    // Names that hold no key word and no part of the home folder, so masking has no reason of its
    // own to touch them.
    const auto storedName = [](std::size_t i) { return "stored" + std::to_string(i) + ".pdf"; };
    for (std::size_t i = 0; i < c.slots.size(); ++i)
      stored.set(i, storedName(i));
    const std::string text = manifestLogText(c.slots, stored, {}, c.note, "/home/alice");
    // Masks the text a second time, now as one line with its prefix, where a key word could reach
    // across the quotes into a neighbouring value.
    const std::string line = log::redact("ShareExtension manifest: " + text, "/home/alice");
    EXPECT_EQ(line.find(c.hidden), std::string::npos) << line;
    // Checked on the text before the second masking: a line break inside a value must already be
    // the two characters \n, as in the "sauce" case.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The opposite check: masking that swallowed the rest of the line would hide the secret too,
    // but would also lose the later entries' file names.
    for (std::size_t i = 0; i < c.slots.size(); ++i)
      EXPECT_NE(line.find(storedName(i)), std::string::npos) << line;
  }
}

TEST(ManifestTest, LogTextShowsEveryKeyAndValue) {
  EXPECT_EQ(
      manifestLogText({slot("Report.pdf", "")}, slotTexts({{0, "abc.pdf"}}),
                      slotTexts({{0, "https://example.com/r"}}), "see \"this\"", "/home/alice"),
      R"({"files": [{"filename": "abc.pdf", "name": "Report.pdf", "title": "", )"
      R"("url": "https://example.com/r"}], "note": "see \"this\""})");
}

// The bytes were nlohmann::json's dump of the manifest's objects before the writer wrote them
// itself, and the log text the walk of those objects with each string masked on its own; the
// main application's reader was made against that dump, escapes and all.
using testing::manifestDump;
using testing::manifestLogWalk;

// U+0000 to U+001F, each of which JSON writes as an escape.
std::string everyControlCharacter() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls += static_cast<char>(c);
  return controls;
}

TEST(ManifestTest, TextIsEscapedAsTheDumpOfObjectsEscapesIt) {
  const std::string controls = everyControlCharacter();
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {.what = "every control character", .text = controls},
      {.what = "quote and backslash", .text = R"(a"b\c\"d)"},
      {.what = "slash and DEL stay as they are", .text = "a/b\x7F</script>"},
      {.what = "non-ASCII stays as it is",
       .text = "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {.what = "a NUL inside", .text = std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Slot 0 carries the text in every member, slot 1 has a link but no stored file and so must
    // vanish, and slot 2 has a name but neither title nor link. The comma between entries is thus
    // tested across a skipped slot.
    const std::vector<Slot> slots = {slot(c.text, c.text), slot(), slot(c.text)};
    const SlotTexts stored = slotTexts({{0, c.text}, {2, "b.pdf"}});
    const SlotTexts links = slotTexts({{0, c.text}, {1, c.text}});
    EXPECT_EQ(serializeManifest(slots, stored, links, c.text),
              manifestDump(slots, stored, links, c.text));
  }
}

TEST(ManifestTest, LogTextIsTheWalkOfObjects) {
  const std::string controls = everyControlCharacter();
  // The last literal is split before "abc" because a hex escape takes in all the hex digits that
  // follow it, so \xAC and abc would otherwise be read as one number.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {.what = "every control character", .text = controls},
      {.what = "quote and backslash", .text = R"(a"b\c\"d)"},
      {.what = "masked: home folder, e-mail, key word",
       .text = "/home/alice/x.pdf bob@example.com password: hunter2"},
      {.what = "a key word with non-ASCII around it",
       .text = "\xC3\xA9token=\xE2\x82\xAC"
               "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Slot> slots = {slot(c.text, c.text), slot(), slot(c.text)};
    const SlotTexts stored = slotTexts({{0, c.text}, {2, "b.pdf"}});
    const SlotTexts links = slotTexts({{0, c.text}, {1, c.text}});
    // Runs each text with a note and without one, as the absent note takes its own path and must
    // still come out as an empty string.
    for (const std::optional<std::string>& note :
         {std::optional<std::string>(c.text), std::optional<std::string>()}) {
      EXPECT_EQ(manifestLogText(slots, stored, links, note, "/home/alice"),
                manifestLogWalk(slots, stored, links, note, "/home/alice"));
    }
  }
  // With no slots the loop adds nothing, so the brackets must close directly: {"files": [],
  // "note": ""}.
  EXPECT_EQ(manifestLogText({}, {}, {}, std::nullopt, "/home/alice"),
            manifestLogWalk({}, {}, {}, std::nullopt, "/home/alice"));
}

}  // namespace
}  // namespace tessary::extension
