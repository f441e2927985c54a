/*
 * Checks nautilusSelection with two tables of inputs, one of selections that must give exact paths
 * and one of selections that must fail. The cases cover percent-decoding, the choice between the
 * two variables, empty lines and the wording of the errors. They are plain strings, so no file has
 * to exist.
 */
#include "desktop/FileManagerSelection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::desktop {
namespace {

using ::testing::HasSubstr;

// One row of the first table. An unset optional stands for a variable that is not in the
// environment, which is distinct from one that is set and empty.
struct SelectionCase {
  const char* name;
  std::optional<std::string_view> uris;
  std::optional<std::string_view> paths;
  std::vector<std::string> expected;
};

TEST(NautilusSelectionTest, GivesThePathsOfTheSelectedFiles) {
  // In the first row the paths text would split into three other lines, with "two" and "lines.png"
  // apart, so the row passes only if the URIs are preferred.
  const SelectionCase cases[] = {
      {.name = "percent-encoded URIs, one with a line break and one with quotes",
       .uris = "file:///home/ann/Quarterly%20report.pdf\n"
               "file:///home/ann/two%0Alines.png\n"
               "file:///home/ann/%22quoted%22%20it%27s.eml\n",
       .paths = "/home/ann/Quarterly report.pdf\n/home/ann/two\nlines.png\n",
       .expected = {"/home/ann/Quarterly report.pdf", "/home/ann/two\nlines.png",
                    "/home/ann/\"quoted\" it's.eml"}},
      {.name = "bytes that are not UTF-8 stay as they are",
       .uris = "file:///tmp/caf%E9.pdf\n",
       .paths = std::nullopt,
       .expected = {"/tmp/caf\xe9.pdf"}},
      {.name = "localhost is this machine; the last line may lack its break",
       .uris = "file://localhost/tmp/a.pdf\nFILE:///tmp/b.pdf",
       .paths = std::nullopt,
       .expected = {"/tmp/a.pdf", "/tmp/b.pdf"}},
      {.name = "without URIs, the paths one per line, empty lines skipped",
       .uris = std::nullopt,
       .paths = "/tmp/with space.pdf\n\n/tmp/%20literal.png\n",
       .expected = {"/tmp/with space.pdf", "/tmp/%20literal.png"}},
      {.name = "empty URIs fall back to the paths",
       .uris = "",
       .paths = "/tmp/a.pdf\n",
       .expected = {"/tmp/a.pdf"}},
      {.name = "nothing selected", .uris = std::nullopt, .paths = "\n", .expected = {}},
      {.name = "neither variable set", .uris = std::nullopt, .paths = std::nullopt, .expected = {}},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto selection = nautilusSelection(c.uris, c.paths);
    // Stops here on an error, since value() below needs a result.
    ASSERT_TRUE(selection) << selection.error().message;
    EXPECT_EQ(selection.value(), c.expected);
  }
}

TEST(NautilusSelectionTest, RefusesWhatIsNotALocalFile) {
  // The paths variable is given too: a selection with a remote file must fail as a whole, not
  // fall back to the local files beside it.
  const struct {
    const char* uris;
    // A part of the expected message. In the first row it starts with the second URI, which shows
    // that the error names the line at fault and not the good one before it.
    const char* message;
  } cases[] = {
      {.uris = "file:///tmp/a.pdf\nsftp://server/home/ann/b.pdf\n",
       .message = "\"sftp://server/home/ann/b.pdf\" from the file manager: only files on this"},
      {.uris = "trash:///b.pdf\n", .message = "only files on this computer"},
      {.uris = "file://server/tmp/a.pdf\n", .message = "must name a file of this computer"},
      {.uris = "file:///tmp/a%00b.pdf\n", .message = "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uris);
    auto selection = nautilusSelection(c.uris, "/tmp/a.pdf\n");
    ASSERT_FALSE(selection);
    EXPECT_THAT(selection.error().message, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tessary::desktop
