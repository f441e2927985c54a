/*
 * Checks reportPost against a table of observed posts, each with the status, message parts and
 * printed path it must lead to. Most rows describe a failure, several of them by changing one
 * successful outcome through handedOverBut. A single loop runs the rows and compares standard
 * output exactly, but standard error by substrings, so that wording around the tested parts may
 * change.
 */
#include "host/PostReport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/ShareArguments.h"
#include "host/testing/PostOutcomes.h"

namespace tessary::host {
namespace {

using testing::diskFull;
using testing::handedOver;

using ::testing::HasSubstr;
using ::testing::Not;

// Takes a callable that changes the outcome in place, so a row shows just what differs from a post
// that went well.
template <class Change>
extension::PostOutcome handedOverBut(Change change) {
  // A fresh outcome for each call keeps one row's changes out of the others.
  extension::PostOutcome outcome = handedOver();
  change(outcome);
  return outcome;
}

TEST(PostReportTest, StatusMessagesAndPathFollowFromWhatWasObserved) {
  // The defaults suit a row whose package exists: its path is expected on standard output unless
  // printsPackage is false. A row with empty says demands silence on standard error.
  struct Case {
    const char* what;
    PostObservations observed;
    int status;
    std::vector<std::string> says;  // each on standard error
    std::vector<std::string> neverSays = {};
    bool printsPackage = true;
  };
  // The order matters: the message lists both folders as they stand here and suggests the first as
  // the place for the desktop entry.
  const std::vector<platform::Path> folders = {"/home/u/.local/share/applications",
                                               "/usr/share/applications"};
  const Case cases[] = {
      {.what = "handed over", .observed = {.outcome = handedOver()}, .status = 0, .says = {}},
      {.what = "cancelled",
       .observed = {.cancelled = true},
       .status = kExitCancelled,
       .says = {},
       .printsPackage = false},
      {.what = "no replacement directory: its reason is given",
       .observed = {.outcome =
                        extension::PostOutcome{
                            .directoryFailure = {{
                                extension::PostOutcome::Step::replacementDirectory,
                                diskFull("cannot create \"/tmp/T.x\": Read-only"),
                            }}},
                    .temporaryDirectory = "/tmp"},
       .status = 1,
       .says = {"the package could not be made in /tmp: cannot create \"/tmp/T.x\": Read-only"},
       .printsPackage = false},
      // Once reported as a missing application.
      {.what = "no \"Files\" folder",
       .observed = {.outcome =
                        extension::PostOutcome{
                            .directoryFailure = {{extension::PostOutcome::Step::filesFolder,
                                                  diskFull("No space left")}},
                            .package = "/tmp/T.x/p.tessary-package"}},
       .status = 1,
       .says = {"\"Files\" folder could not be made: No space left",
                "stays at /tmp/T.x/p.tessary-package"},
       .neverSays = {"no Tessary application"},
       .printsPackage = false},
      {.what = "no application: the folders searched and how to install one",
       .observed = {.outcome = handedOverBut([](extension::PostOutcome& o) {
                      // Both fields change together, because a launch cannot have been tried
                      // without an application. The reset leaves launched unset, which differs
                      // from the false of a launch that failed.
                      o.applicationFound = false;
                      o.launched.reset();
                    }),
                    .applicationFolders = folders},
       .status = 1,
       .says = {"no desktop entry \"com.marlowen.Tessary.desktop\" whose program exists in "
                "/home/u/.local/share/applications, /usr/share/applications",
                "into /home/u/.local/share/applications", "the package stays in place"}},
      {.what = "the launch failed",
       .observed = {.outcome = handedOverBut([](extension::PostOutcome& o) {
                      // False with an error selects the message that gives the reason; without
                      // launchError the report would use the wording that has none.
                      o.launched = false;
                      o.launchError = diskFull("Failed to execute");
                    })},
       .status = 1,
       .says = {"could not be started: Failed to execute"}},
      {.what = "a file was not stored",
       .observed = {.outcome = handedOverBut([](extension::PostOutcome& o) {
                      // The name holds an escape character, which a terminal would act on. The
                      // expected text "big?[1m.pdf" shows that this one character becomes "?" and
                      // the rest of the name stays.
                      o.unstoredFiles.push_back({"big\x1b[1m.pdf", diskFull("File too large")});
                    })},
       .status = 1,
       .says = {"\"big?[1m.pdf\" was not stored: File too large", "handed over", "incomplete"}},
      {.what = "no manifest, and no application either",
       .observed = {.outcome = handedOverBut([](extension::PostOutcome& o) {
                      // Two failures at once: both are reported, but "incomplete" must not appear,
                      // since that sentence is for a package that was handed over.
                      o.manifestError = diskFull("cannot write");
                      o.applicationFound = false;
                      o.launched.reset();
                    })},
       .status = 1,
       .says = {"the manifest could not be written: cannot write"},
       .neverSays = {"incomplete"}},
      {.what = "no outcome at all",
       .observed = {},
       .status = 1,
       .says = {"without saying how the post went"},
       .printsPackage = false},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure message, which would otherwise point at the same
    // loop line for every row.
    SCOPED_TRACE(c.what);
    const PostReport report = reportPost(c.observed);
    EXPECT_EQ(report.status, c.status);
    // Each text is searched for on its own, so the order of the messages is not tested.
    for (const std::string& text : c.says)
      EXPECT_THAT(report.standardError, HasSubstr(text));
    for (const std::string& text : c.neverSays)
      EXPECT_THAT(report.standardError, Not(HasSubstr(text)));
    // An empty list would let the loop above pass whatever was said, so silence needs its own
    // check.
    if (c.says.empty()) {
      EXPECT_EQ(report.standardError, "");
    }
    // The whole text is compared, line break included, so a second line or a path printed after a
    // failed start of the package would be noticed.
    EXPECT_EQ(report.standardOutput,
              c.printsPackage ? "/tmp/T.x/p.tessary-package\n" : std::string());
  }
}

}  // namespace
}  // namespace tessary::host
