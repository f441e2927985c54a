/*
 * Checks the line protocol mostly by round trip: a value is encoded, decoded again and compared
 * with the original. Handwritten lines cover what the encoders never produce, such as wrong types,
 * missing members and extreme nesting. Tests assert which variant alternative they hold before
 * reading it, since std::get on the wrong one throws.
 */
#include "host/sheet/SheetProtocol.h"

#include <gtest/gtest.h>

namespace tessary::sheet {
namespace {

// The first row has a size of 0, which must come back as a present zero and not as absent. The
// second leaves out size, path and mime and sets shared to false, so both the omitted members and
// the non-default flag are covered.
TEST(SheetProtocolTest, ARequestSurvivesTheLineWithEveryFieldAndWithout) {
  const SheetRequest request{.title = "Tessary \"quoted\"",
                             .rows = {{.name = "a\nb\t<i>&amp;</i>",
                                       .kind = "image",
                                       .size = 0,
                                       .path = "/p/a.png",
                                       .mime = "image/png"},
                                      {.name = "https://example.org/",
                                       .kind = "link",
                                       .shared = false,
                                       .reason = "a link rides along only with a single file"}}};
  const std::string line = encodeRequest(request);
  // The first row's name holds a real newline. It must travel escaped, so the first newline byte
  // found has to be the last byte of the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, ending in a newline";
  const auto decoded = decodeRequest(line);
  ASSERT_TRUE(std::holds_alternative<SheetRequest>(decoded)) << std::get<std::string>(decoded);
  EXPECT_EQ(std::get<SheetRequest>(decoded), request);
}

TEST(SheetProtocolTest, BadRequestsSayWhatIsWrong) {
  // `message` is only a part of the expected sentence, so the wording around it may change. The
  // row numbers are deliberate: the size of -1 sits in the second row and must be reported as row
  // 2.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {.line = "", .message = "not a JSON object"},
      {.line = "[]", .message = "not a JSON object"},
      {.line = R"({"title":"t"})", .message = "no \"rows\""},
      {.line = R"({"title":3,"rows":[]})", .message = "\"title\""},
      {.line = R"({"rows":[{"kind":"image"}]})", .message = "row 1 has no \"name\""},
      {.line = R"({"rows":[{"name":"a"},{"name":"b","size":-1}]})", .message = "row 2's \"size\""},
      {.line = R"({"rows":[{"name":"a","shared":"yes"}]})", .message = "\"shared\""},
      {.line = R"({"rows":[{"name":"a","mime":7}]})", .message = "not text"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeRequest(c.line);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.line;
    EXPECT_NE(std::get<std::string>(decoded).find(c.message), std::string::npos)
        << c.line << ": " << std::get<std::string>(decoded);
  }
}

TEST(SheetProtocolTest, TheNoteComesBackByteForByteAndBadUtf8DoesNotThrow) {
  // Leading and trailing spaces, blank lines, a tab and multibyte characters would each show up
  // any trimming or re-encoding.
  const std::string note = "  Zwei Absätze\n\n\tzweiter — ☃  \n";
  const SheetEvent event = decodeSheetEvent(encodePosted(note));
  ASSERT_TRUE(std::holds_alternative<Posted>(event));
  EXPECT_EQ(std::get<Posted>(event).note, note);
  EXPECT_EQ(std::get<Posted>(event).activationToken, std::nullopt);

  // 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte character whose second byte is missing
  // here. Both would make a strict dump throw.
  const std::string bad = encodeRequest({.title = "\xFF", .rows = {{.name = "a\xC3"}}});
  const auto decoded = decodeRequest(bad);
  ASSERT_TRUE(std::holds_alternative<SheetRequest>(decoded));
  // These three bytes are U+FFFD in UTF-8, the replacement for the single bad byte.
  EXPECT_EQ(std::get<SheetRequest>(decoded).title, "\xEF\xBF\xBD");
}

TEST(SheetProtocolTest, ThePostCarriesTheActivationTokenWhenThereIsOne) {
  const SheetEvent event = decodeSheetEvent(encodePosted("n", "sheet-1234-host-_TIME42"));
  ASSERT_TRUE(std::holds_alternative<Posted>(event));
  // Comparing an optional with a string is false when the optional is empty, so this also proves
  // that a token is present.
  EXPECT_EQ(std::get<Posted>(event).activationToken, "sheet-1234-host-_TIME42");
  // A token that is no text still posts, without a token.
  const SheetEvent odd = decodeSheetEvent(R"({"event":"post","note":"n","activation_token":7})");
  ASSERT_TRUE(std::holds_alternative<Posted>(odd));
  EXPECT_EQ(std::get<Posted>(odd).note, "n");
  EXPECT_EQ(std::get<Posted>(odd).activationToken, std::nullopt);
}

TEST(SheetProtocolTest, HostMessagesOtherThanProgressAndDoneAreIgnored) {
  EXPECT_TRUE(std::holds_alternative<Done>(decodeHostMessage(encodeDone())));
  const HostMessage progress = decodeHostMessage(encodeProgress(7, 9));
  ASSERT_TRUE(std::holds_alternative<Progress>(progress));
  EXPECT_EQ(std::get<Progress>(progress).stored, 7u);
  EXPECT_EQ(std::get<Progress>(progress).total, 9u);
  // In order: no JSON at all, an object with neither member, a "done" that is not true, progress
  // lacking its total, and a negative count.
  for (const char* line : {"", "{}", R"({"done":false})", R"({"progress":{"stored":1}})",
                           R"({"progress":{"stored":-1,"total":2}})"})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decodeHostMessage(line))) << line;
}

// A line of objects nested 200,000 deep is valid JSON. Each of the three readers must answer it
// without recursing once per level (a copy of such a value overflows the stack).
TEST(SheetProtocolTest, DeeplyNestedLinesAreAnsweredWithoutOverflowingTheStack) {
  constexpr std::size_t depth = 200'000;
  // Depth 2 would give {"a":{"a":1}}: one opening per level, the innermost value, then as many
  // closing braces.
  std::string nested;
  for (std::size_t i = 0; i < depth; ++i)
    nested += "{\"a\":";
  nested += "1" + std::string(depth, '}');
  // Places the deep value where a string or a progress object is expected, so that the type checks
  // meet it and not only the parser.
  const std::string inRequest = R"({"rows":[{"name":"a","kind":)" + nested + "}]}";
  const std::string inEvent = R"({"event":"post","note":)" + nested + "}";
  const std::string inProgress = R"({"progress":)" + nested + "}";

  const auto decoded = decodeRequest(nested);
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
  // The outermost object is well formed and merely lacks "rows", so the refusal comes from the
  // member lookup, not from parsing.
  EXPECT_NE(std::get<std::string>(decoded).find("no \"rows\""), std::string::npos);
  const auto nestedRow = decodeRequest(inRequest);
  ASSERT_TRUE(std::holds_alternative<std::string>(nestedRow));
  EXPECT_NE(std::get<std::string>(nestedRow).find("not text"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<Unknown>(decodeSheetEvent(nested)));
  EXPECT_FALSE(std::holds_alternative<Posted>(decodeSheetEvent(inEvent)));
  // The deep value is itself an object and so passes the first check on "progress"; it is refused
  // because it has no "stored" or "total".
  EXPECT_TRUE(std::holds_alternative<std::monostate>(decodeHostMessage(inProgress)));
}

}  // namespace
}  // namespace tessary::sheet
