/*
 * Pins the log's text formats by passing fixed levels, stamps, paths and dates to the formatting
 * functions and comparing whole strings, so even one changed space fails a test. The in-place file
 * line is checked against fileLine(), which is itself checked against literal text. Screen lines
 * are built from a hand-filled ScreenLineParts, while the label and origin functions that produce
 * such pieces have tables of their own. No test reads the clock.
 */
#include "log/LogLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

namespace tessary::log {
namespace {

// A line built around its text in place is the line built beside it, byte for byte, whether the
// text has room to spare or none.
TEST(LogLineTest, AFileLineBuiltInPlaceIsTheSameLine) {
  struct Case {
    const char* label;
    ZkLogLevel level;
    std::string labelText;
    std::string text;
    // Extra capacity requested beyond the text. With the label "Share" a line adds 36 characters
    // in front and a line break, 37 in all, so 64 leaves room to build it without reallocating.
    std::size_t spare;
  };
  const Case cases[] = {
      {"a typical record", ZkLogLevel_info, "Share", "hello", 0},
      {"an error", ZkLogLevel_error, "Share", "failed", 64},
      {"no label", ZkLogLevel_debug, "", "m", 0},
      {"an empty text", ZkLogLevel_info, "Share", "", 0},
      {"megabytes", ZkLogLevel_info, "Share", std::string(1 << 20, 'x') + "end", 0},
      {"megabytes with room", ZkLogLevel_warning, "Share.ext", std::string(1 << 20, 'y'), 100},
  };
  for (const Case& c : cases) {
    char stack[64];
    std::string heap;
    // Copied, because the returned view points into `stack` or `heap`.
    const std::string expected(
        fileLine(c.level, "2025-03-01T09:15:42Z", c.labelText, c.text, stack, heap));
    std::string text = c.text;
    text.reserve(text.size() + c.spare);
    fileLineInPlace(c.level, "2025-03-01T09:15:42Z", c.labelText, text);
    EXPECT_EQ(text, expected) << c.label;
  }
}

// The example of the header.
TEST(LogLineTest, FileAndScreenLineOfATypicalRecord) {
  const std::string label(contextLabelText(std::nullopt, "/src/app/Share/Controller"));
  char stack[64];
  std::string heap;
  EXPECT_EQ(fileLine(ZkLogLevel_info, "2025-03-01T09:15:42Z", label, "hello", stack, heap),
            "I|*    2025-03-01T09:15:42Z [Share] hello\n");
  // This line is 42 characters, so it fits the 64 of `stack` and `heap` stays untouched; the next
  // one is 137 and has to go to `heap`.
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(
      fileLine(ZkLogLevel_info, "2025-03-01T09:15:42Z", label, std::string(100, 'x'), stack, heap),
      "I|*    2025-03-01T09:15:42Z [Share] " + std::string(100, 'x') + "\n");

  // The parts hold views, so `label` must outlive them.
  ScreenLineParts parts{.onMainThread = true,
                        .elapsed = 1.234,
                        .labelText = label,
                        .origin = "",
                        .file = "/src/app/Share/Controller",
                        .line = 54,
                        .excerpt = ""};
  EXPECT_EQ(screenLine(ZkLogLevel_info, "hello", parts),
            "\u25FD\uFE0F \U0001F537 I|*    1.234 [Share] <Controller:54> hello\n");
  parts.onMainThread = false;
  // Without a time, the prefix's three trailing spaces and the two around the empty field make
  // five before the bracket.
  parts.elapsed.reset();
  parts.origin = "@libtessary_log.so ";
  EXPECT_EQ(screenLine(ZkLogLevel_info, "hello", parts),
            "\U0001F680 \U0001F537 I|*     [Share] @libtessary_log.so <Controller:54> hello\n");
}

TEST(LogLineTest, CallerOriginNamesOnlyObjectsOtherThanTheProgram) {
  EXPECT_EQ(callerOrigin(platform::LoadedImage{.name = "tshare", .isMainProgram = true}), "");
  EXPECT_EQ(callerOrigin(platform::LoadedImage{.name = "libx.so", .isMainProgram = false}),
            "@libx.so ");
  EXPECT_EQ(callerOrigin(std::nullopt), "");
}

TEST(LogLineTest, ContextLabel) {
  // Empty components count: "a//c" has an empty folder and gives "[]", while "/Controller" has
  // just two components and gives "[*]". A context that is present but empty still wins over the
  // folder.
  const std::tuple<std::optional<std::string>, const char*, const char*> cases[] = {
      {std::nullopt, "/src/app/Share/Controller", "[Share]"},
      {std::nullopt, "a/b/c", "[b]"},
      {std::nullopt, "Share/Controller", "[*]"},
      {std::nullopt, "/Controller", "[*]"},
      {std::nullopt, "Controller", "[*]"},
      {std::nullopt, "", "[*]"},
      {std::nullopt, "a//c", "[]"},
      {"", "/src/app/Share/Controller", "[]"},
      {"Net", "/src/app/Share/Controller", "[Net]"},
      {"Net", "Controller", "[Net]"},
  };
  for (const auto& [context, file, label] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(contextLabel(context, file), label);
  }
}

TEST(TimestampFormatterTest, IsoUtcToTheSecond) {
  const auto& formatter = timestampFormatter();
  EXPECT_EQ(&formatter, &timestampFormatter());
  const auto date = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} +
                    std::chrono::minutes{15} + std::chrono::seconds{42};
  // Fractions are cut off, not rounded: 42.999 seconds still prints as 42.
  EXPECT_EQ(formatter.stringFromDate(date + std::chrono::milliseconds(999)),
            "2025-03-01T09:15:42Z");
  EXPECT_EQ(formatter.stringFromDate(std::chrono::system_clock::time_point{}),
            "1970-01-01T00:00:00Z");
  // The last second of a leap day, where a slip in the calendar or a carry would show.
  EXPECT_EQ(formatter.stringFromDate(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} +
                                     std::chrono::hours{23} + std::chrono::minutes{59} +
                                     std::chrono::seconds{59}),
            "2024-02-29T23:59:59Z");
}

}  // namespace
}  // namespace tessary::log
