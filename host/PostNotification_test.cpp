/*
 * Runs made-up post outcomes through reportPost() and then notificationOutcome(), and compares the
 * result with the expected variant and with the report's own text. Since both functions get the
 * same observations, a change to the wording or exit status of one that the other doesn't follow
 * shows up here.
 */
#include "host/PostNotification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/testing/PostOutcomes.h"

namespace tessary::host {
namespace {

using testing::diskFull;
using testing::handedOver;

// The notification must tell the same story as standard error, for every way a post ends.
TEST(PostNotificationTest, TheOutcomeFollowsTheReport) {
  // Each outcome starts from a successful one and changes only what its case is about, so a
  // failure points at that change.
  extension::PostOutcome missingFile = handedOver();
  missingFile.unstoredFiles = {{"a.pdf", diskFull("No space left on device")}};
  extension::PostOutcome missingManifest = handedOver();
  missingManifest.manifestError = diskFull("No space left on device");
  // A copy of missingFile, so the unstored file and the failed start occur together and the test
  // shows which of them decides.
  extension::PostOutcome notStartedAndMissing = missingFile;
  notStartedAndMissing.launched = false;
  notStartedAndMissing.launchError = diskFull("exec failed");
  extension::PostOutcome noApplication = handedOver();
  noApplication.applicationFound = false;
  // Empty rather than false: no start was attempted, and the outcome must still be not handed
  // over.
  noApplication.launched = std::nullopt;

  struct Case {
    const char* what;
    extension::PostOutcome outcome;
    notify::Outcome expected;
  };
  const Case cases[] = {
      {.what = "handed over",
       .outcome = handedOver(),
       .expected = notify::HandedOver{.files = 2, .links = 1}},
      {.what = "started on a package without a file",
       .outcome = missingFile,
       .expected = notify::HandedOverIncomplete{.notStored = {"a.pdf"}}},
      {.what = "started on a package without its manifest",
       .outcome = missingManifest,
       .expected = notify::HandedOverIncomplete{.manifestMissing = true}},
      // A file missing too changes nothing: the application never got the package.
      {.what = "not started",
       .outcome = notStartedAndMissing,
       .expected = notify::NotHandedOver{.cause = "the Tessary application could not be started: "
                                                  "exec failed; the package stays in place"}},
      {.what = "no application", .outcome = noApplication, .expected = notify::NotHandedOver{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PostObservations observed{.outcome = c.outcome, .temporaryDirectory = "/tmp"};
    const PostReport report = reportPost(observed);
    // The counts come from the caller and not from the outcome, which is why the same 2 and 1 are
    // expected below.
    const notify::Outcome outcome = notificationOutcome(observed, report, {.files = 2, .links = 1});
    // An assertion that ends the test, because the std::get calls below would throw if the two
    // variants held different types.
    ASSERT_EQ(outcome.index(), c.expected.index());
    if (const auto* over = std::get_if<notify::HandedOver>(&outcome)) {
      EXPECT_EQ(over->files, 2u);
      EXPECT_EQ(over->links, 1u);
    } else if (const auto* incomplete = std::get_if<notify::HandedOverIncomplete>(&outcome)) {
      const auto& expected = std::get<notify::HandedOverIncomplete>(c.expected);
      EXPECT_EQ(incomplete->notStored, expected.notStored);
      EXPECT_EQ(incomplete->manifestMissing, expected.manifestMissing);
    } else {
      // The cause is standard error's first line, word for word.
      const auto& cause = std::get<notify::NotHandedOver>(outcome).cause;
      // Putting the name back must give the whole first line, so this also fails if the report's
      // line lacks the prefix or the cause runs past the line break.
      EXPECT_EQ("tessary-share: " + cause,
                report.standardError.substr(0, report.standardError.find('\n')));
      const auto& expected = std::get<notify::NotHandedOver>(c.expected).cause;
      // The case without an application leaves its cause empty, meaning that its wording isn't
      // fixed here; the comparison with standard error above still covers it.
      if (!expected.empty()) {
        EXPECT_EQ(cause, expected);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::host
