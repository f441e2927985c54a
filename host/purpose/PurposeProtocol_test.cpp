/*
 * Checks the protocol functions on literal inputs, without a socket or a child process. The tests
 * follow a job's course: command line, counted input, CBOR, file URLs, arguments, progress and
 * outcome. Most are tables of inputs and expected results, with SCOPED_TRACE naming the row that
 * failed where a loop makes several checks.
 */
#include "host/purpose/PurposeProtocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::purpose {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The good command line mixes both spellings, a separate value and one after "=".
TEST(PurposeProtocolTest, CommandLineAsPurposeGivesIt) {
  const auto parsed = parsePluginCommandLine(
      {"--server", "/tmp/randomname-1", "--pluginType", "Export", "--pluginPath=/p/main.bin"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->server, "/tmp/randomname-1");
  EXPECT_EQ(parsed->pluginType, "Export");
  EXPECT_EQ(parsed->pluginPath, "/p/main.bin");
  // In turn: no server, an option whose value is missing, and an unknown option beside an
  // otherwise complete line.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--pluginType", "Export"},
        {"--server", "/s", "--pluginType"},
        {"--server", "/s", "--pluginType", "Export", "--other", "x"}}) {
    EXPECT_FALSE(parsePluginCommandLine(bad));
  }
}

// Each case is fed whole and one byte at a time, as the socket may deliver it.
TEST(PurposeProtocolTest, TheInputIsTheCountedBytesAfterTheCountLine) {
  using State = InputReader::State;
  // `body` is compared only for rows that end complete, so the others leave it empty.
  const struct {
    const char* what;
    std::string bytes;
    State state;
    std::string body;
  } cases[] = {
      {"a count and its bytes", "3\nabc", State::complete, "abc"},
      {"bytes past the count are no part of it", "3\nabcdef", State::complete, "abc"},
      {"a count of nothing", "0\n", State::complete, ""},
      {"fewer bytes than promised, so far", "5\nab", State::reading, ""},
      {"no line end yet", "12", State::reading, ""},
      {"an empty count", "\nabc", State::refused, ""},
      {"a sign", "+3\nabc", State::refused, ""},
      {"a negative count", "-3\nabc", State::refused, ""},
      {"white space", " 3\nabc", State::refused, ""},
      {"a count that is no number", "three\nabc", State::refused, ""},
      {"past 64 bits", "99999999999999999999999\nx", State::refused, ""},
      {"one byte over the limit", std::to_string(kMaxInputBytes + 1) + "\n", State::refused, ""},
      {"a count line past 32 bytes", std::string(33, '0'), State::refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputReader whole;
    EXPECT_EQ(whole.add(c.bytes), c.state);
    InputReader bytewise;
    // The results of the single calls are ignored on purpose: rows such as "3\nabcdef" finish
    // early, and the bytes after that must leave the state as it is.
    for (const char byte : c.bytes)
      bytewise.add(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.state(), c.state);
    if (c.state == State::complete) {
      EXPECT_EQ(whole.body(), c.body);
      EXPECT_EQ(bytewise.body(), c.body);
    }
  }
  // The limit itself is taken.
  InputReader atTheLimit;
  // Only the count line is fed, so the test needs no 64 MiB of input; `reading` shows that the
  // count was accepted.
  EXPECT_EQ(atTheLimit.add(std::to_string(kMaxInputBytes) + "\n"), State::reading);
}

TEST(PurposeProtocolTest, InputIsACborMap) {
  const nlohmann::json input = {{"urls", {"file:///a.pdf"}}, {"mimeType", "application/pdf"}};
  const auto bytes = nlohmann::json::to_cbor(input);
  const auto decoded = decodeInput(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, input);
  // Well-formed CBOR, refused only because its top level is an array.
  const auto array = nlohmann::json::to_cbor(nlohmann::json::array({1}));
  EXPECT_FALSE(decodeInput(std::string(array.begin(), array.end())));
  // JSON text is not CBOR: its first byte, "{" or 0x7b, announces a text string with an eight-byte
  // length, far more than what follows.
  EXPECT_FALSE(decodeInput("{\"urls\": []}"));
  // With its last byte cut off, the map ends in the middle of a value.
  EXPECT_FALSE(decodeInput(std::string(bytes.begin(), bytes.end() - 1)));
  // Arrays nested a million deep, each one byte: refused, not a stack overflow.
  std::string deep = "\xa1\x64urls";
  // 0xa1 opens a map of one pair, 0x64 a key of four bytes, and each 0x81 an array of one element.
  // The closing 0x01 makes the whole well formed, so the depth is what gets it refused.
  deep += std::string(1'000'000, '\x81') + '\x01';
  EXPECT_FALSE(decodeInput(deep));
  // Nesting as a real job has it still reads.
  const nlohmann::json nested = {{"urls", {"file:///a.pdf"}}, {"x", {{"y", {{"z", {1}}}}}}};
  const auto nestedBytes = nlohmann::json::to_cbor(nested);
  EXPECT_TRUE(decodeInput(std::string(nestedBytes.begin(), nestedBytes.end())));
}

TEST(PurposeProtocolTest, FileUrlsBecomePaths) {
  // No value means that the URL names no local file. The first row decodes to UTF-8 bytes and
  // quotes, "100%.pdf" keeps its stray percent sign, and "%00" is refused because of the NUL it
  // decodes to.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///home/a/r%C3%A9sum%C3%A9%20%22final%22.pdf", "/home/a/résumé \"final\".pdf"},
      {"file://localhost/a%23b.pdf", "/a#b.pdf"},
      {"file:/a.pdf", "/a.pdf"},
      {"file:///a.pdf?x#y", "/a.pdf"},
      {"file:///100%.pdf", "/100%.pdf"},
      {"file://server/a.pdf", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"https://example.com/a.pdf", std::nullopt},
      {"smb://host/a.pdf", std::nullopt},
  };
  for (const auto& [url, path] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(localPathOfFileURL(url), path);
  }
}

TEST(PurposeProtocolTest, InputsBecomeTessaryShareArguments) {
  const auto exported = shareInvocation(
      "Export",
      {{"urls", {"file:///f/a%20b.pdf", "sftp://h/c.png"}}, {"mimeType", "application/pdf"}}, 5);
  // An empty problem is the sign that the arguments may be used. The file URL arrives decoded, the
  // sftp link untouched, and the mimeType leaves no trace in the arguments.
  EXPECT_EQ(exported.problem, "");
  EXPECT_THAT(exported.arguments,
              ElementsAre("--progress-fd", "5", "--", "/f/a b.pdf", "sftp://h/c.png"));

  // A title never reads as an option, nor a path beginning with "-".
  const auto link =
      shareInvocation("ShareUrl", {{"urls", {"https://example.com/x"}}, {"title", "--note=x"}}, 9);
  EXPECT_THAT(link.arguments, ElementsAre("--progress-fd", "9", "--title", "--note=x", "--",
                                          "https://example.com/x"));

  // Each problem text has to name its cause, since it is what the host is given as the error.
  EXPECT_THAT(shareInvocation("Clipboard", {{"urls", {"file:///a"}}}, 5).problem,
              HasSubstr("Clipboard"));
  EXPECT_THAT(shareInvocation("Export", {{"mimeType", "x/y"}}, 5).problem, HasSubstr("no urls"));
  EXPECT_THAT(shareInvocation("Export", {{"urls", {1}}}, 5).problem, HasSubstr("not text"));
}

TEST(PurposeProtocolTest, ProgressLinesBecomePercentages) {
  EXPECT_EQ(percentOfProgressLine("0 200"), 0);
  EXPECT_EQ(percentOfProgressLine("199 200"), 99);
  EXPECT_EQ(percentOfProgressLine("200 200"), 100);
  EXPECT_EQ(percentOfProgressLine("0 0"), 100);
  // In turn: nothing, no space, no total, no number, more stored than the total, text after the
  // total, and a sign.
  for (const char* bad : {"", "5", "5 ", "a 5", "6 5", "1 2 3", "-1 5"})
    EXPECT_EQ(percentOfProgressLine(bad), std::nullopt) << bad;
}

// How tessary-share ended, as the job's output and error.
TEST(PurposeProtocolTest, OutcomesBecomeTheJobsOutputAndError) {
  // A log line comes before the path, to show that the last line is the one that counts.
  const std::string out = "Using log folder path file:///l\n/tmp/x/P.tessary-package\n";
  const std::string packageLine = "{\"output\":{\"package\":\"/tmp/x/P.tessary-package\"}}\n";
  struct Case {
    int status;
    std::string standardOutput, standardError, lines;
  };
  // The row with status 1 and a package expects two lines, the package before the error, and the
  // blank line at the end of its standard error gone. The row with status 2 keeps both messages,
  // joined by a line feed that JSON writes as \n.
  const Case cases[] = {
      {0, out, "", packageLine},
      {3, "", "", "{\"error\":1,\"errorText\":\"Sharing was cancelled\"}\n"},
      {1, out, "tessary-share: no application\n\n",
       packageLine + "{\"error\":100,\"errorText\":\"tessary-share: no application\"}\n"},
      {2, "", "tessary-share: a\ntessary-share: b\n",
       "{\"error\":100,\"errorText\":\"tessary-share: a\\ntessary-share: b\"}\n"},
      {128 + 9, "", "", "{\"error\":100,\"errorText\":\"tessary-share ended with signal 9\"}\n"},
      {0, "", "", "{\"error\":100,\"errorText\":\"tessary-share named no package\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(outcomeLines(c.status, c.standardOutput, c.standardError), c.lines);
  }
  // Bytes that are not UTF-8 still make a line of valid JSON.
  EXPECT_EQ(outcomeLines(2, "", "bad \xff name"),
            "{\"error\":100,\"errorText\":\"bad \xef\xbf\xbd name\"}\n");
}

}  // namespace
}  // namespace tessary::purpose
